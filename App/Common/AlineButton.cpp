#include "Common/AlineButton.h"

#include "Common/TypeScale.h"

AlineButton::AlineButton (const juce::String& caption)
    : juce::Button (caption),
      m_lookAndFeel (std::make_unique<BtnLookAndFeel>()),
      m_aline (juce::Justification::centred),
      m_fontName (juce::Font::getDefaultSansSerifFontName()),
      m_style (0)
{
    setLookAndFeel (m_lookAndFeel.get());
    setColour (juce::TextButton::buttonColourId, juce::Colours::black);
    setColour (juce::TextButton::buttonOnColourId, juce::Colours::black);
}

AlineButton::~AlineButton()
{
    // The toolkit requires a look to be out of use before it is deleted.
    setLookAndFeel (nullptr);
    m_lookAndFeel.reset();
}

void AlineButton::setButtonText (const juce::String& newText)
{
    // The base class ignores a text equal to the current one and would not repaint.
    if (newText == getButtonText())
        repaint();
    else
        juce::Button::setButtonText (newText);
}

void AlineButton::setAline (const juce::Justification& aline)
{
    m_aline = aline;
}

void AlineButton::setFont (const juce::String& fontName)
{
    m_fontName = fontName;
}

void AlineButton::setStyle (const int& style)
{
    m_style = style;
}

void AlineButton::paintButton (juce::Graphics& g, bool isMouseOverButton, bool isButtonDown)
{
    const auto faceColour = findColour (getToggleState() ? juce::TextButton::buttonOnColourId
                                                         : juce::TextButton::buttonColourId,
                                        false);
    getLookAndFeel().drawButtonBackground (g, *this, faceColour, isMouseOverButton, isButtonDown);
    // Only a button reached by the keyboard shows it; clicks do not focus.
    if (hasKeyboardFocus (false))
        BtnLookAndFeel::drawFocusRing (g, (float) getWidth(), (float) getHeight());

    const float height = juce::jmin (qvl::type::textHeight, qvl::type::captionShare * (float) getHeight());
    g.setFont (qvl::platform::makeFont (m_fontName, height, m_style));
    g.setColour (juce::Colour (0xFF101010));
    g.drawFittedText (getButtonText(), 4, 4, getWidth() - 8, getHeight() - 8, m_aline, 1, 0.7f);
}
