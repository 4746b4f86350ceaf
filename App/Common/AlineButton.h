#pragma once
// The window's push button: its caption in a font chosen by name (the current
// language's, so every script shows), a font style and an alignment, on a
// face drawn by its own BtnLookAndFeel.

#include "Common/CustomLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class AlineButton : public juce::Button
{
public:
    explicit AlineButton (const juce::String& caption);
    ~AlineButton() override;

    // Always repaints, also when the caption stays the same: a font set just
    // before then shows on an unchanged caption.
    void setButtonText (const juce::String& newText);
    // The three setters only store; the next repaint shows them.
    void setAline (const juce::Justification& aline);
    void setFont (const juce::String& fontName);
    // juce::Font style flags: 1 bold, 2 italic, 4 underlined, combinable.
    void setStyle (const int& style);

protected:
    void paintButton (juce::Graphics& g, bool isMouseOverButton, bool isButtonDown) override;

private:
    std::unique_ptr<BtnLookAndFeel> m_lookAndFeel;
    juce::Justification m_aline;
    juce::String m_fontName;
    int m_style;

    JUCE_DECLARE_NON_COPYABLE (AlineButton)
};
