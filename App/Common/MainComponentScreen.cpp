// The screen: widgets, painting, layout, and the texts of every state.

#include "Common/MainComponent.h"

#include "Common/AccessTexts.h"
#include "Common/AlineButton.h"
#include "Common/BuildVariant.h"
#include "Common/CustomLookAndFeel.h"
#include "Common/HoldTexts.h"
#include "Common/TextLayout.h"
#include "Common/TypeScale.h"
#include "Common/SeveralTexts.h"
#include "Linux/Loader/Loader.h"
#include "Linux/Session/HeldKeys.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace
{
// Painted behind the whole screen and also set as both fill colours of the buttons, so a change
// here has to suit both uses.
const juce::Colour BackgroundColour (234, 234, 234);
const juce::Colour barForeground (61, 61, 61);
const juce::Colour barBackground (8, 8, 8);

constexpr auto textJustification = juce::Justification::topLeft;

// printf-style formatting of a UTF-8 format into a string, in full.
juce::String formatted (const char* format, ...)
{
    // vasprintf() measures the result and allocates the buffer itself, so a long translated text
    // is not cut. The argument list is ended before the result is tested, which keeps va_end() on
    // both ways out.
    va_list args;
    va_start (args, format);
    char* buffer = nullptr;
    const int length = vasprintf (&buffer, format, args);
    va_end (args);
    // The length is tested first because after a failed vasprintf() the pointer need not hold
    // anything usable. The caller then gets an empty string.
    if (length < 0 || buffer == nullptr)
        return {};
    // The string copies the bytes, so the buffer can be freed before it is returned.
    auto result = juce::String::fromUTF8 (buffer, length);
    std::free (buffer);
    return result;
}

using namespace qvl::type;

// Small font rule: both Chinese and Japanese use a smaller height.
float smallFontHeight (int locale)
{
    // Korean keeps the full text height here, although updateCtrl() counts it with the East Asian
    // scripts in m_hanKanaHangul.
    return (locale == LOCALE_SIMPLIFIED_CHINESE || locale == LOCALE_TRADITIONAL_CHINESE || locale == LOCALE_JAPANESE)
               ? smallHanKanaHeight
               : textHeight;
}

// A text with the product name in its one %s.
juce::String withProduct (unsigned int textId, const juce::String& product)
{
    // Both raw pointers are used up within this one expression, so temporary strings behind them
    // live long enough.
    return formatted (TxtLoader::getInstance()->getString (textId).toRawUTF8(), product.toRawUTF8());
}

// A version v through the text's "%d.%02d": 123 shows as 1.23.
juce::String versionLine (unsigned int textId, int32_t version)
{
    // The remainder is padded to two digits by the format, so 1203 gives 12 and 3 and shows as
    // 12.03, and 5 gives 0 and 5 and shows as 0.05.
    return formatted (TxtLoader::getInstance()->getString (textId).toRawUTF8(), version / 100, version % 100);
}

// The captions of the two buttons in a state; TXT_NONE hides the button.
struct ButtonCaptions
{
    // Text ids, not strings: showStateButtons() looks them up in the current language, and
    // keyButtons() compares them to decide what Enter and Escape do.
    unsigned int ok, cancel;
};

// The one table both the visible buttons and the keyboard are derived from, so a key cannot stand
// for a button the screen does not offer. A screen that breaks out of the switch gets no buttons
// at all.
ButtonCaptions buttonCaptions (qvl::Screen screen)
{
    using qvl::Screen;
    switch (screen)
    {
        case Screen::language: return { TXT_OK, TXT_CANCEL };
        case Screen::fileError:
        case Screen::complete:
        // Final screens put their OK on the cancel button. keyButtons() recognises this by the
        // caption, and placeButtons() moves that button into the corner when the OK button is
        // hidden.
        case Screen::error: return { TXT_NONE, TXT_OK };
        case Screen::several:
        case Screen::noAccess:
        case Screen::notFound: return { TXT_NONE, TXT_CLOSE };
        case Screen::ready: return { TXT_START, TXT_CLOSE };
        case Screen::hold: // no way out while the display is still being updated
        case Screen::updating: break; // nothing to press until the end
    }
    return { TXT_NONE, TXT_NONE };
}

// The screen's buttons for the keyboard. Enter presses the button that goes
// on (OK, Start), or the one button of a final screen (captioned OK); never
// a Close or Cancel unless it has the focus. Escape presses the leaving
// button, whatever its caption.
struct KeyButtons
{
    // At most one of the two Enter flags is set, since enterIsCancel requires that there is no OK
    // button.
    bool enterIsOk, enterIsCancel, escapeIsCancel;
};

// For the ready screen (Start, Close) this gives true, false, true. For the complete screen (none,
// OK) it gives false, true, true. For the not-found screen (none, Close) only Escape acts, and
// while updating nothing does.
KeyButtons keyButtons (const ButtonCaptions& captions)
{
    return { captions.ok != TXT_NONE, captions.ok == TXT_NONE && captions.cancel == TXT_OK, captions.cancel != TXT_NONE };
}

// The keys the updater takes; only these go through the key gate.
bool isUpdaterKey (int code)
{
    // noteKeysAlreadyDown() goes through the same six keys; a key added to one list belongs in the
    // other too.
    return code == juce::KeyPress::returnKey || code == juce::KeyPress::spaceKey || code == juce::KeyPress::escapeKey
           || code == juce::KeyPress::tabKey || code == juce::KeyPress::upKey || code == juce::KeyPress::downKey;
}

// The keys that press a button act only as fresh presses; the keys that
// move (the focus, the language) may repeat on their own screen.
bool keyActs (int code, qvl::KeyGate::Press press)
{
    using Press = qvl::KeyGate::Press;
    // Holding Down therefore runs on through the languages, while an Enter held down presses its
    // button once and not again on every repeat.
    const bool moves = code == juce::KeyPress::tabKey || code == juce::KeyPress::upKey || code == juce::KeyPress::downKey;
    return press == Press::fresh || (moves && press == Press::repeat);
}
} // namespace

// A button with the focus would take Enter itself, on every repeat: the keys
// that reach it are the updater's first.
bool MainComponent::ButtonKeys::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    // The result decides who gets the key next: true keeps it from the button, false lets the
    // button handle it in its own way.
    return m_owner.keyPressed (key);
}

//==============================================================================
void MainComponent::createWidgets()
{
    // Has to run before the first resized() or updateCtrl(), which use the widgets without testing
    // for null. The text and image singletons come first because the widgets are filled from them.
    TxtLoader::createInstance();
    ImageLoader::createInstance();
    auto* txt = TxtLoader::getInstance();

    // The combo box does not own its look-and-feel, so this object has to stay alive for as long
    // as the box uses it. The same holds for the one the progress bars share.
    m_langLookAndFeel = std::make_unique<LangLookAndFeel>();
    m_langComboBox = std::make_unique<juce::ComboBox> ("langs");
    addAndMakeVisible (*m_langComboBox);
    m_langComboBox->setLookAndFeel (m_langLookAndFeel.get());
    m_langComboBox->addListener (this);
    // Without the focus the box never sees Up and Down itself. They reach keyPressed(), pass the
    // key gate and go on to stepLanguage().
    m_langComboBox->setWantsKeyboardFocus (false);
    // The updater itself takes the keys no button takes (see keyPressed).
    setWantsKeyboardFocus (true);
    // Item ids are the locale plus one, because JUCE keeps id 0 for "nothing selected": locale 0
    // becomes id 1, and comboBoxChanged() takes the one off again. Locales that are not available
    // are skipped, so an item's index in the list need not equal its locale.
    for (unsigned int i = 0; i < LOCALE_MAX; ++i)
        if (txt->isLocale (i))
            m_langComboBox->addItem (txt->getLang (i), (int) i + 1);
    // Sent without a notification, since comboBoxChanged() would call updateCtrl(), and the bars
    // and buttons it works on are only made further down.
    m_langComboBox->setSelectedId ((int) txt->getLocale() + 1, juce::dontSendNotification);

    m_progressLookAndFeel = std::make_unique<ProgressLookAndFeel>();
    // Each bar keeps a reference to the double it is given and reads it whenever it refreshes. It
    // therefore gets the screen's own copy, not the shared value that the update threads write;
    // syncProgressBars() carries the values across.
    for (auto* bar : { &m_controllerProgressBar, &m_displayProgressBar })
    {
        *bar = std::make_unique<juce::ProgressBar> (bar == &m_controllerProgressBar ? m_controllerProgress : m_displayProgress);
        addAndMakeVisible (**bar);
        (*bar)->setLookAndFeel (m_progressLookAndFeel.get());
        (*bar)->setColour (juce::ProgressBar::foregroundColourId, barForeground);
        (*bar)->setColour (juce::ProgressBar::backgroundColourId, barBackground);
    }

    // The comparison with the address of m_okButton tells the two rounds apart; apart from the
    // name, both buttons are set up alike.
    for (auto* button : { &m_okButton, &m_cancelButton })
    {
        *button = std::make_unique<AlineButton> (button == &m_okButton ? "OK" : "Cancel");
        addAndMakeVisible (**button);
        (*button)->addListener (this);
        (*button)->addKeyListener (&m_buttonKeys);
        // A click leaves the focus where it is: the focus ring shows only
        // for a button reached by Tab.
        (*button)->setMouseClickGrabsKeyboardFocus (false);
        (*button)->setStyle (1);
        (*button)->setColour (juce::TextButton::buttonColourId, BackgroundColour);
        (*button)->setColour (juce::TextButton::buttonOnColourId, BackgroundColour);
    }
}

//==============================================================================
void MainComponent::setControllerProgress (double value)
{
    // Written from the update thread and read by the screen. The member is a plain double, so both
    // sides have to go through atomic_ref; an ordinary access beside it would be a data race.
    std::atomic_ref<double> (m_controllerProgressShared).store (value);
}

// The member behind this is a plain double whose address updateDisplay() also passes to the link
// search and the package send as their progress pointer, which is why the atomic access is made
// here and not by the member's type.
void MainComponent::setDisplayProgress (double value)
{
    std::atomic_ref<double> (m_displayProgressShared).store (value);
}

double MainComponent::getControllerProgress() const
{
    // atomic_ref is made on a non-const double, hence the cast; load() only reads, so the method
    // stays const in effect.
    return std::atomic_ref<double> (const_cast<double&> (m_controllerProgressShared)).load();
}

double MainComponent::getDisplayProgress() const
{
    return std::atomic_ref<double> (const_cast<double&> (m_displayProgressShared)).load();
}

// Belongs on the message thread, which also draws the bars: the copies written here are the
// doubles the bars hold references to, and they are not atomic.
void MainComponent::syncProgressBars()
{
    m_controllerProgress = getControllerProgress();
    m_displayProgress = getDisplayProgress();
}

//==============================================================================
bool MainComponent::isDrawingWarningImage() const
{
    using qvl::Screen;
    // With no default case, a compiler that checks switches over enums can point out a screen
    // added later. The answer also moves the progress bars, see placeProgressBars().
    switch (currentScreen())
    {
        case Screen::hold:
        case Screen::fileError:
        case Screen::several:
        case Screen::noAccess:
        case Screen::notFound:
        case Screen::error: return true;
        case Screen::language:
        case Screen::ready:
        case Screen::updating:
        case Screen::complete: break;
    }
    return false;
}

// Covers a run that was started while the status has already gone back to not found or ready.
// currentScreen() passes the result to chooseScreen(), and watchHold() is called after each
// rebuild of the screen.
bool MainComponent::isHoldingForUpdate() const
{
    // The run's final state is on its way once the thread has ended: the
    // screen holds until it has arrived.
    return (m_status == STATUS_NOT_FOUND || m_status == STATUS_READY) && m_runStarted
           && (isThreadRunning() || isUpdatePending());
}

// Without a controller object nothing counts as denied, and the three methods below likewise
// answer none, an empty identity or an empty list, so the screen can be chosen before there is
// one.
bool MainComponent::isAccessDenied() const
{
    return m_hidCtrl != nullptr && m_hidCtrl->isAccessDenied();
}

int MainComponent::severalConnected() const
{
    return m_hidCtrl != nullptr ? m_hidCtrl->severalConnected() : 0;
}

qvl::hid::ControllerIdentity MainComponent::heldController() const
{
    return m_hidCtrl != nullptr ? m_hidCtrl->heldIdentity() : qvl::hid::ControllerIdentity {};
}

std::vector<qvl::hid::ControllerIdentity> MainComponent::connectedControllers() const
{
    return m_hidCtrl != nullptr ? m_hidCtrl->connectedControllers() : std::vector<qvl::hid::ControllerIdentity> {};
}

// The glyphs were laid out by the last updateCtrl(), whereas the image is decided from the state
// at this moment. A change of state therefore has to be followed by updateCtrl(), or text and
// image would belong to different screens.
void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (BackgroundColour);
    if (isDrawingWarningImage())
        if (auto* image = ImageLoader::getInstance()->getImage (IMAGE_WARNING))
            g.drawImage (*image, imageX, imageY, imageSize, imageSize, 0, 0, image->getWidth(), image->getHeight(), false);
    g.setColour (juce::Colours::black);
    m_textArrangement.draw (g);
}

// The texts are laid out again because their wrapping and the room left for them depend on the
// window's size. Passing true keeps the key gate as it is: a new size is not a new screen.
void MainComponent::resized()
{
    const int w = getWidth() - 2 * (int) edge;
    const int y = (getHeight() - barHeight) / 2;
    m_langComboBox->setBounds ((int) edge, y, w, barHeight);
    updateCtrl (true);
    placeButtons();
}

// Goes by the visibility that showStateButtons() has set, so it must run after it. With both
// buttons shown OK takes the right-hand corner and Cancel stands to its left; alone, Cancel moves
// into the corner.
void MainComponent::placeButtons()
{
    const int bx = getWidth() - buttonRight, by = getHeight() - buttonBottom;
    if (m_okButton->isVisible())
    {
        m_okButton->setBounds (bx, by, buttonWidth, buttonHeight);
        m_cancelButton->setBounds (bx - buttonSpacing, by, buttonWidth, buttonHeight);
    }
    else
    {
        m_cancelButton->setBounds (bx, by, buttonWidth, buttonHeight);
    }
}

// Runs after the texts have been laid out and lifted, since beside the warning image the position
// depends on where the last text ends.
void MainComponent::placeProgressBars()
{
    int x = (int) edge, y = (getHeight() - barHeight) / 2;
    if (isDrawingWarningImage())
    {
        // Under the text beside the image, clear of it and of the buttons.
        x = (int) besideImage;
        // The pair starts one pitch above the middle, or lower if the text reaches further down.
        // The distance kept below the text, barPitch minus barHeight, is the same as the gap
        // between the two bars. The text's end is rounded up so that the bar cannot touch a
        // fraction of a pixel of it.
        y = std::max (y - barPitch, (int) std::ceil (followingTextY()) + barPitch - barHeight);
    }
    const int w = getWidth() - (int) edge - x;
    m_displayProgressBar->setBounds (x, y, w, barHeight);
    m_controllerProgressBar->setBounds (x, y + barPitch, w, barHeight);
}

//==============================================================================
juce::Button* MainComponent::getFocusedButton() const
{
    // False asks for the button's own focus only, not that of a child component. The null test
    // allows the question before createWidgets() has run.
    for (auto* button : { m_okButton.get(), m_cancelButton.get() })
        if (button != nullptr && button->hasKeyboardFocus (false))
            return button;
    return nullptr;
}

// Null where Enter has nothing to go on to: on the not-found screen the only button says Close, so
// Enter without a focused button does nothing.
juce::Button* MainComponent::forwardButton() const
{
    const auto keys = keyButtons (buttonCaptions (currentScreen()));
    return keys.enterIsOk ? m_okButton.get() : keys.enterIsCancel ? m_cancelButton.get() : nullptr;
}

juce::Button* MainComponent::leavingButton() const
{
    const auto keys = keyButtons (buttonCaptions (currentScreen()));
    return keys.escapeIsCancel ? m_cancelButton.get() : nullptr;
}

// The order of the steps matters: the press is counted first, then repeats are dropped, then Tab
// is handled, then other combinations with modifiers are let go, and only plain keys reach the
// buttons. True means the key is used up, false that others may still have it.
bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    const int code = key.getKeyCode();
    const auto modifiers = key.getModifiers();
    // Every down of these keys is counted, with modifiers too: Enter held
    // with Ctrl, then Ctrl let go, is still a held Enter.
    if (! isUpdaterKey (code))
        return false;
    const auto press = m_keyGate.keyDown (code);
    watchKeysWhileDown();
    // A repeat that may not act is still reported as used; returned as false, it would go on to
    // the focused button, which could press itself.
    if (! keyActs (code, press))
        return true;

    // Comes before the general modifier test because Shift+Tab, which moves backwards, carries a
    // modifier itself.
    if (code == juce::KeyPress::tabKey && ! modifiers.isCtrlDown() && ! modifiers.isAltDown())
    {
        moveButtonFocus (! modifiers.isShiftDown());
        return true;
    }
    if (modifiers.isAnyModifierKeyDown())
        return false;

    // Only the language screen uses the arrows. Elsewhere they fall through to the last branch
    // below and are returned as not used.
    if ((code == juce::KeyPress::upKey || code == juce::KeyPress::downKey) && m_status == STATUS_SELECT_LANGUAGE)
    {
        stepLanguage (code == juce::KeyPress::downKey ? 1 : -1);
        return true;
    }

    juce::Button* target = nullptr;
    // Space without a focused button leaves the target null: the key is used up but presses
    // nothing, unlike Enter, which then takes the forward button.
    if (code == juce::KeyPress::returnKey || code == juce::KeyPress::spaceKey)
    {
        // A focused button is pressed by either; with none, Enter is the
        // screen's forward button.
        target = getFocusedButton();
        if (target == nullptr && code == juce::KeyPress::returnKey)
            target = forwardButton();
    }
    else if (code == juce::KeyPress::escapeKey)
    {
        target = leavingButton();
    }
    else
    {
        return false;
    }
    // The button may belong to the screen and still not be visible, for instance in a hidden
    // window; then nothing is pressed. triggerClick() posts the click as a message, so
    // buttonClicked() runs after this method has returned.
    if (target != nullptr && target->isShowing())
        target->triggerClick();
    return true;
}

bool MainComponent::keyStateChanged (bool isKeyDown)
{
    // Told of a release without the key (a repeat brings none, see
    // reportHeldKeysAsHeld).
    if (! isKeyDown)
        m_keyGate.releaseSeen (qvl::platform::isKeyDownByEvents, qvl::platform::isKeyDownNow);
    // Not claimed, so that parent components hear of the change of key state as well.
    return false;
}

void MainComponent::watchKeysWhileDown()
{
    // The server's own repeat is at most about 100 a second: a release seen
    // within a tenth of a second is as good as its event.
    constexpr int watchMs = 100;
    // A running timer is left alone: started anew on every repeat of a held key, it would be put
    // off each time and might never fire while the key is down.
    if (getPeer() != nullptr && ! m_keyGate.keysDown().empty() && ! m_keyReleaseWatch.isTimerRunning())
        m_keyReleaseWatch.startTimer (watchMs);
}

// Called while the release watch runs. It finds releases whose event never arrived, such as a key
// let go over another window, and stops the timer once no key is left; the next key down starts it
// again through watchKeysWhileDown().
void MainComponent::watchKeyReleases()
{
    for (const int code : m_keyGate.keysDown())
        if (! qvl::platform::isKeyDownNow (code))
            m_keyGate.keyUp (code);
    if (m_keyGate.keysDown().empty())
        m_keyReleaseWatch.stopTimer();
}

void MainComponent::noteKeysAlreadyDown()
{
    // Only on a window: a window-less updater (the terminal's) has no X
    // connection. The server is asked, not the toolkit's key states, which
    // know only of the keys pressed and released in its own windows.
    if (getPeer() == nullptr)
        return;
    // A key taken to be down that the server has up lost its release on the
    // way (it came while another window had the keys): it is up, and its
    // next press is a fresh one.
    for (const int code : m_keyGate.keysDown())
        if (! qvl::platform::isKeyDownNow (code))
            m_keyGate.keyUp (code);
    // A key held down since the previous screen is entered as already down, so that its next
    // repeat is not mistaken for a fresh press that would act on a screen the user has only just
    // been shown.
    for (const int code : { juce::KeyPress::returnKey, juce::KeyPress::spaceKey, juce::KeyPress::escapeKey,
                            juce::KeyPress::tabKey, juce::KeyPress::upKey, juce::KeyPress::downKey })
        if (qvl::platform::isKeyDownNow (code))
            m_keyGate.foundDown (code);
    watchKeysWhileDown();
}

// Only buttons that can be seen take part, so on a screen with one button Tab keeps the focus
// there, and on a screen without any it does nothing.
void MainComponent::moveButtonFocus (bool forwards)
{
    juce::Array<juce::Button*> order;
    for (auto* button : { m_cancelButton.get(), m_okButton.get() })
        if (button->isShowing())
            order.add (button);
    if (order.isEmpty())
        return;
    // Ordered by position, left to right, because placeButtons() moves the cancel button according
    // to whether OK is shown.
    std::sort (order.begin(), order.end(), [] (auto* a, auto* b) { return a->getX() < b->getX(); });
    const int at = order.indexOf (getFocusedButton());
    const int n = order.size();
    // Going back adds n - 1 instead of taking away 1, which keeps the remainder from going
    // negative: with two buttons, back from 0 gives (0 + 1) % 2 = 1, and forwards from 1 gives (1
    // + 1) % 2 = 0. With no button focused, Tab begins at the left and Shift+Tab at the right.
    const int next = at < 0 ? (forwards ? 0 : n - 1) : (at + (forwards ? 1 : n - 1)) % n;
    order[next]->grabKeyboardFocus();
}

// Calls the click handler directly, before returning, and does not look here whether the button is
// visible; pressCancel() does the same.
void MainComponent::pressOk()
{
    buttonClicked (m_okButton.get());
}

void MainComponent::pressCancel()
{
    buttonClicked (m_cancelButton.get());
}

// Choosing the entry already selected would bring no notification from the box, so that case calls
// updateCtrl() itself. A locale that is not in the list ends up there too and leaves the language
// unchanged. Otherwise comboBoxChanged() has switched the language and rebuilt the screen by the
// time this returns.
void MainComponent::selectLanguage (unsigned int locale)
{
    // As a choice in the list; the screen is rebuilt also when the language
    // stays, so the front end sees it in the language chosen.
    if (m_langComboBox->getSelectedId() == (int) locale + 1 || m_langComboBox->indexOfItemId ((int) locale + 1) < 0)
        updateCtrl();
    else
        m_langComboBox->setSelectedId ((int) locale + 1, juce::sendNotificationSync);
}

// Steps by place in the list, not by locale number, since unavailable locales leave gaps in the
// numbers. It stops at both ends instead of going round, and the synchronous notification changes
// the language at once.
void MainComponent::stepLanguage (int delta)
{
    const int index = m_langComboBox->getSelectedItemIndex() + delta;
    if (index < 0 || index >= m_langComboBox->getNumItems())
        return;
    m_langComboBox->setSelectedItemIndex (index, juce::sendNotificationSync);
}

// The focus goes back to this component, so that Enter means the screen's forward button again. It
// is asked for only while showing, as JUCE expects of a component that grabs the focus.
void MainComponent::dropButtonFocus()
{
    if (getFocusedButton() != nullptr && isShowing())
        grabKeyboardFocus();
}

//==============================================================================
void MainComponent::comboBoxChanged (juce::ComboBox* comboBox)
{
    if (comboBox != m_langComboBox.get())
        return;
    auto* txt = TxtLoader::getInstance();
    const int locale = m_langComboBox->getSelectedId() - 1;
    // With nothing selected the id is 0 and the locale -1, which is passed over here. The texts
    // are switched only for a real change of language.
    if (locale >= 0 && (unsigned int) locale != txt->getLocale())
        txt->setLocale ((unsigned int) locale);
    // The language changes the texts but not the screen, so the key gate is not reset and a held
    // arrow key can go on stepping through the list.
    updateCtrl (true);
}

// The product names have to follow the family name in the text ids in the order of the device
// types: type 0 gives the family name itself, type 1 the id after it.
unsigned int MainComponent::productNameTextId() const
{
    // The model's name once the packages are usable, the family's before.
    return TXT_PRODUCT_FAMILY + (unsigned int) m_deviceType;
}

juce::String MainComponent::productName()
{
    return TxtLoader::getInstance()->getString (productNameTextId());
}

void MainComponent::addText (const juce::String& text, const juce::Font& font, float x, float y, float width)
{
    // The box reaches from y to the bottom of the window, and the line limit is the number of
    // whole text heights that fit in it; a part of a line is not counted.
    const float height = (float) getHeight() - y;
    addText (text, font, x, y, width, height, (int) (height / textHeight));
}

void MainComponent::addText (const juce::String& text, const juce::Font& font, float x, float y, float width, float height, int maxLines,
                             float minimumScale)
{
    // Worked out from the font actually passed in. If, say, 200 pixels are left below y, with a
    // font height of 16 and a leading of 4, then 200 / 20 allows 10 lines; the maximum below never
    // goes under the number of lines the caller reserved.
    const float leading = textSize (font.getHeight(), hanKanaHangulLineHeight, m_hanKanaHangul, screenScale()).leading;
    // Text set apart for legibility takes the lines it needs rather than
    // being squeezed into the design's.
    if (leading > 0.0f)
        maxLines = std::max (maxLines, (int) (((float) getHeight() - y) / (font.getHeight() + leading)));
    qvl::text::addScreenText (m_textArrangement, font, text, { x, y, width, height }, maxLines, minimumScale, leading);
    // Kept beside the glyphs with the limit actually used. reportShownScreen() reads the texts
    // from here and liftTexts() moves these boxes along, so text added to the arrangement by
    // another way would be missing from the report.
    m_screenTexts.push_back ({ text, { x, y, width, height }, maxLines, font, minimumScale, leading });
}

// Runs once all texts of the screen are in place and before the bars are positioned, because
// followingTextY() has to give the lifted position.
void MainComponent::liftTexts()
{
    if (m_textArrangement.getNumGlyphs() == 0)
        return;
    // White space is left out of the measure, so blank ends such as the line breaks after a
    // heading do not cause a lift.
    const float bottom = m_textArrangement.getBoundingBox (0, -1, false).getBottom();
    const float lift = liftClearOfButtons (bottom, (float) (getHeight() - buttonBottom));
    if (lift <= 0.0f)
        return;
    m_textArrangement.moveRangeOfGlyphs (0, -1, 0.0f, -lift);
    // The recorded boxes move by the same amount as the glyphs, so that they go on describing what
    // is drawn.
    for (auto& t : m_screenTexts)
        t.box.translate (0.0f, -lift);
}

// A fixed scale, when set, wins over any display. Otherwise it is the display the window is on or,
// while the window is not showing and has no useful screen position, the primary one; with no
// display at all it is 1.
double MainComponent::screenScale() const
{
    if (m_fixedScale > 0.0)
        return m_fixedScale;
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto* display = isShowing() ? displays.getDisplayForRect (getScreenBounds()) : displays.getPrimaryDisplay();
    return display != nullptr ? display->scale : 1.0;
}

// Depends on m_hanKanaHangul, which updateCtrl() sets for the current language before any text is
// added; a font made earlier could have the size meant for the previous language.
juce::Font MainComponent::textFont (const juce::String& fontName, float designHeight, bool bold) const
{
    const auto size = textSize (designHeight, hanKanaHangulLineHeight, m_hanKanaHangul, screenScale());
    return qvl::platform::makeFont (fontName, size.height, bold ? juce::Font::bold : juce::Font::plain);
}

// Measures the last glyph added, white space included, so texts have to be added from top to
// bottom for the next one to land below. With no text yet it is 0.
float MainComponent::followingTextY() const
{
    const int n = m_textArrangement.getNumGlyphs();
    return n > 0 ? m_textArrangement.getBoundingBox (n - 1, 1, true).getBottom() : 0.0f;
}

// Rebuilds the whole screen from the current state. The order counts: texts are laid out, then
// lifted, then the widgets' visibility is set, and only then are bars and buttons placed, which
// depend on both. sameScreen tells that only size or language changed, so keys held down keep
// their standing.
void MainComponent::updateCtrl (bool sameScreen)
{
    // The error number is part of the comparison, so going from one error to another counts as a
    // new screen for the keys even though the screen kind is the same.
    const std::pair shownForKeys { currentScreen(), m_errorNo.load() };
    if (! sameScreen && m_keyScreen != shownForKeys)
    {
        m_keyScreen = shownForKeys;
        m_keyGate.newScreen();
        noteKeysAlreadyDown();
    }
    auto* txt = TxtLoader::getInstance();
    const auto& fontName = txt->getFont();
    const int locale = (int) txt->getLocale();
    const auto status = m_status.load();

    // Set before any font is made or text laid out below, so that this rebuild already uses the
    // new language's fallback.
    qvl::platform::setFallbackFontName (fontName);
    if (auto* parent = getParentComponent())
        parent->setName (txt->getString (TXT_WINDOW_TITLE));

    // Glyphs and their records are cleared together; otherwise the report would still list texts
    // of the previous screen.
    m_textArrangement.clear();
    m_screenTexts.clear();
    // Relies on the order of the locales: everything from Simplified Chinese on counts as East
    // Asian. A new language placed after it would get these sizes and, in the instructions, the
    // East Asian order of the inserted names.
    m_hanKanaHangul = locale >= (int) LOCALE_SIMPLIFIED_CHINESE;
    const auto screen = currentScreen();
    addStateTexts (screen, locale, fontName);
    liftTexts();
    showStateWidgets (status, screen, locale, fontName);
    placeProgressBars();
    placeButtons();
    watchHold();
    repaint();
    // Comes last because the report reads the captions and the visibility back from the widgets.
    reportShownScreen (status, screen, locale);
}

//==============================================================================
qvl::Screen MainComponent::currentScreen() const
{
    // Worked out afresh at each call, not stored, so painting, keys and layout all follow the same
    // rule; the state may still change between two calls.
    return qvl::chooseScreen (
        { (int) m_status.load(), packagesUsable(), isAccessDenied(), isHoldingForUpdate(), severalConnected() });
}

// Expects an empty arrangement. Texts that follow another are placed from where that one ended, so
// the calls within a case cannot be swapped.
void MainComponent::addStateTexts (qvl::Screen screen, int locale, const juce::String& fontName)
{
    using qvl::Screen;
    auto* txt = TxtLoader::getInstance();
    const auto product = productName();

    switch (screen)
    {
        case Screen::language:
            addHeadingAndBody (txt->getString (TXT_LANGUAGE_TITLE), txt->getString (TXT_LANGUAGE_PROMPT), fontName);
            break;
        case Screen::hold: dispHold (besideImage, edge, locale, fontName); break;
        case Screen::fileError: addWarningText (txt->getString (TXT_FILE_ERROR), fontName); break;
        case Screen::several: dispSeveral (105, 20, locale, fontName); break;
        case Screen::noAccess: dispNoAccess (besideImage, edge, locale, fontName); break;
        case Screen::notFound: dispHowToUpdate (besideImage, edge, locale, fontName, true); break;
        case Screen::ready: addReadyTexts (locale, fontName); break;
        case Screen::updating:
            addHeadingAndBody (withProduct (TXT_UPDATING, product), txt->getString (TXT_PLEASE_WAIT), fontName);
            break;
        case Screen::complete:
            addText (withProduct (TXT_COMPLETE, product), textFont (fontName, textHeight, false), edge, edge,
                     (float) getWidth() - 2 * edge);
            break;
        case Screen::error: addErrorTexts (locale, fontName); break;
    }
}

void MainComponent::addHeading (const juce::String& heading, const juce::String& fontName)
{
    addText (heading + "\n\n", textFont (fontName, textHeight, true), edge, edge, (float) getWidth() - 2 * edge);
}

void MainComponent::addHeadingAndBody (const juce::String& heading, const juce::String& body, const juce::String& fontName)
{
    addHeading (heading, fontName);
    // Starts where the heading ended, so a heading that wraps onto a second line pushes the body
    // down.
    addText (body, textFont (fontName, textHeight, false), bodyIndent, followingTextY(), (float) getWidth() - (bodyIndent + edge));
}

void MainComponent::addWarningText (const juce::String& text, const juce::String& fontName)
{
    addText (text, textFont (fontName, textHeight, false), besideImage, edge, (float) getWidth() - (besideImage + edge));
}

void MainComponent::addReadyTexts (int locale, const juce::String& fontName)
{
    addHeading (withProduct (TXT_UPDATE_INTRO, productName()), fontName);
    // The instruction starts at a fixed distance from the top, with its own value for Russian, and
    // not below the measured heading. The versions after it do follow the end of the text.
    dispHowToStart (bodyIndent, edge + (locale == LOCALE_RUSSIAN ? 31.0f : linePitch), locale, fontName);
    const auto versions = versionLine (TXT_CURRENT_VERSION, m_currentVersion) + "\n" + versionLine (TXT_UPDATE_VERSION, m_updateVersion);
    addText (versions, textFont (fontName, smallFontHeight (locale), false), versionIndent, followingTextY() + versionGap,
             (float) getWidth() - versionIndent);
}

void MainComponent::addErrorTexts (int locale, const juce::String& fontName)
{
    auto* txt = TxtLoader::getInstance();
    // Read once into a local, since another thread may set a new error meanwhile: the number shown
    // and the choice of instructions then belong to the same error.
    const int errorNo = m_errorNo;
    const auto errorLine = txt->getString (TXT_ERROR) + formatted (" ( %d )", errorNo);
    // Errors the user can mend by starting over are followed by the steps to do so.
    if (errorNo == ERROR_START_REFUSED || errorNo == ERROR_DISPLAY_SEND || errorNo == ERROR_NO_LINK)
    {
        addWarningText (errorLine, fontName);
        // Starts at the same height as the error line but without its own bold line; the steps
        // make room by beginning at least one line pitch lower and below the text already there.
        dispHowToUpdate (besideImage, edge, locale, fontName, false);
    }
    else
    {
        addWarningText (errorLine + "\n" + txt->getString (TXT_UPDATE_FAILED), fontName);
    }
}

//==============================================================================
void MainComponent::showStateWidgets (UpdaterStatus_t status, qvl::Screen screen, int locale,
                                      const juce::String& fontName)
{
    // The language list and the bars go by the status itself, the buttons by the screen derived
    // from it.
    const bool selecting = status == STATUS_SELECT_LANGUAGE;
    m_langComboBox->setVisible (selecting);
    if (selecting)
    {
        // Without a notification, because a change reported from here would lead through
        // comboBoxChanged() back into updateCtrl(), which is still running.
        m_langComboBox->setSelectedId (locale + 1, juce::dontSendNotification);
        m_langComboBox->resized();
    }
    const bool updating = status == STATUS_UPDATING;
    m_controllerProgressBar->setVisible (updating);
    m_displayProgressBar->setVisible (updating);
    feedProgressBars (updating);
    m_okButton->setFont (fontName);
    m_cancelButton->setFont (fontName);
    showStateButtons (screen);
}

void MainComponent::showStateButtons (qvl::Screen screen)
{
    auto* txt = TxtLoader::getInstance();
    const auto captions = buttonCaptions (screen);
    // A hidden button keeps its last caption, so whoever reads the captions, as the report's
    // receiver may, has to look at the visibility as well.
    for (const auto& [button, caption] : { std::pair { m_okButton.get(), captions.ok }, std::pair { m_cancelButton.get(), captions.cancel } })
    {
        button->setVisible (caption != TXT_NONE);
        if (caption != TXT_NONE)
            button->setButtonText (txt->getString (caption));
    }
}

void MainComponent::reportShownScreen (UpdaterStatus_t status, qvl::Screen screen, int locale)
{
    juce::StringArray texts;
    for (const auto& t : m_screenTexts)
        texts.add (t.text);
    // The values are matched to the fields of the report by position alone, so their order has to
    // follow the declaration; two neighbouring values of the same type could be swapped without a
    // word from the compiler.
    const qvl::ScreenReport report { (int) status,
                                      m_errorNo.load(),
                                      m_deviceType,
                                      locale,
                                      TxtLoader::getInstance()->getString (TXT_WINDOW_TITLE),
                                      texts,
                                      m_okButton->getButtonText(),
                                      m_cancelButton->getButtonText(),
                                      m_okButton->isVisible(),
                                      m_cancelButton->isVisible(),
                                      m_langComboBox->isVisible(),
                                      status == STATUS_UPDATING,
                                      isDrawingWarningImage() && ImageLoader::getInstance()->getImage (IMAGE_WARNING) != nullptr,
                                      ! isAccessDenied(),
                                      isHoldingForUpdate(),
                                      m_currentVersion,
                                      m_updateVersion,
                                      status == STATUS_NOT_FOUND ? severalConnected() : 0,
                                      screen };
    // An observer takes the place of the build variant's own reporting; the report goes to one of
    // them, not to both.
    if (m_screenObserver)
        m_screenObserver (report);
    else
        qvl::variant::reportScreen (report);
}

//==============================================================================
void MainComponent::dispHowToUpdate (float x, float y, int locale, const juce::String& fontName, bool showNotRecognised)
{
    // Each step below the lines the language reserves for the one before,
    // or below its last line where it took more (the legibility floor).
    const float W = (float) getWidth();
    auto* txt = TxtLoader::getInstance();
    const auto product = productName();
    const float F = smallFontHeight (locale);
    const bool eastAsian = locale >= (int) LOCALE_SIMPLIFIED_CHINESE;

    if (showNotRecognised)
        addText (withProduct (TXT_NOT_RECOGNIZED, product),
                 textFont (fontName, textHeight, true), x, y, W - (x + stepRightMargin), linePitch, 1);
    // Holds for both callers: below the bold line just added or, when that is left out, below the
    // error line that is already there.
    y = std::max (y + linePitch, followingTextY() + stepGap);

    const int connectLines = (locale == LOCALE_SIMPLIFIED_CHINESE || locale == LOCALE_TRADITIONAL_CHINESE) ? 1 : 2;
    const auto stepFont = textFont (fontName, F, false);
    // Takes the larger of the reserved and the used height. From a top of 50 with a font height of
    // 16 and 2 lines reserved, text ending at 70 puts the next step at 82 plus the gap, and text
    // ending at 95 puts it at 95 plus the gap.
    const auto below = [&] (float top, int reservedLines)
    { return std::max (top + stepFont.getHeight() * (float) reservedLines, followingTextY()) + stepGap; };
    addText (withProduct (TXT_STEP_CONNECT, product), stepFont, x, y, W - (x + stepRightMargin), linePitch * (float) connectLines,
             connectLines);
    y = below (y, connectLines);

    // Four lines are for the languages not named below, such as Russian; a new language gets that
    // room unless it is added to one of the branches.
    int startLines = 4;
    if (eastAsian)
        startLines = 2;
    else if (locale == LOCALE_ENGLISH || locale == LOCALE_SPANISH || locale == LOCALE_DUTCH || locale == LOCALE_PORTUGUESE)
        startLines = 3;
    const auto step = txt->getString (TXT_STEP_START).toRawUTF8();
    // The inserted names are taken in the order given here: the East Asian texts name the two keys
    // first and the product last, the others begin with the product. A translation with the other
    // order would show the product name in place of a key.
    const auto stepText = eastAsian ? formatted (step, "SHIFT", "SYNC", product.toRawUTF8())
                                    : formatted (step, product.toRawUTF8(), "SHIFT", "SYNC");
    addText (stepText, stepFont, x, y, W - (x + stepRightMargin), linePitch * (float) startLines, startLines);
    y = below (y, startLines);

    addText (txt->getString (TXT_STEP_RESTART), stepFont, x, y, W - (x + stepRightMargin), linePitch, 1);
}

void MainComponent::dispHowToStart (float x, float y, int locale, const juce::String& fontName)
{
    const float W = (float) getWidth();
    auto* txt = TxtLoader::getInstance();
    const auto product = productName();
    const float F = smallFontHeight (locale);
    const bool eastAsian = locale >= (int) LOCALE_SIMPLIFIED_CHINESE;

    // Three lines unless the language is named below. Japanese and Korean need two here, while
    // both forms of Chinese fit on one.
    int lines = 3;
    if (locale == LOCALE_SIMPLIFIED_CHINESE || locale == LOCALE_TRADITIONAL_CHINESE)
        lines = 1;
    else if (locale == LOCALE_KOREAN || locale == LOCALE_JAPANESE || locale == LOCALE_ENGLISH)
        lines = 2;
    const auto format = txt->getString (TXT_START_UPDATE_MODE).toRawUTF8();
    // The same two argument orders as in dispHowToUpdate(), so a translation has to keep to its
    // group's order in both texts.
    const auto text = eastAsian ? formatted (format, "SHIFT", "SYNC", product.toRawUTF8())
                                : formatted (format, product.toRawUTF8(), "SHIFT", "SYNC");
    addText (text, textFont (fontName, F, false), x, y, W - (x + startRightMargin), linePitch * (float) lines, lines);
}

void MainComponent::dispHold (float x, float y, int locale, const juce::String& fontName)
{
    // Laid out as the no-access screen: a bold line, then the body below it.
    const float W = (float) getWidth();
    auto& txt = *TxtLoader::getInstance();
    const auto product = productName();
    // The product name is passed for each text; a text without a %s simply ignores it, as printf
    // allows for surplus arguments.
    const auto text = [&] (unsigned int id)
    { return formatted (getHoldText (txt, (unsigned int) locale, id).toRawUTF8(), product.toRawUTF8()); };

    // The smallest horizontal scale addText() may use: at 1 the letters keep their width, and a
    // long line has to wrap instead.
    constexpr float unsqueezed = 1.0f;
    addText (text (HOLD_INTERRUPTED), textFont (fontName, textHeight, true), x, y, W - (x + stepRightMargin), 2 * linePitch, 2, unsqueezed);
    y = followingTextY() + stepGap;
    // The body may use everything down to the bottom of the window, in whole line pitches;
    // liftTexts() afterwards deals with text that comes too close to the buttons.
    const float height = (float) getHeight() - y;
    addText (text (HOLD_PLEASE_WAIT), textFont (fontName, textHeight, false), x, y, W - (x + stepRightMargin), height,
             (int) (height / linePitch), unsqueezed);
}

void MainComponent::dispSeveral (float x, float y, int locale, const juce::String& fontName)
{
    // Laid out as the no-access screen: the bold count, then what to do in
    // the language's instruction height, above the Close button.
    const float W = (float) getWidth();
    auto& txt = *TxtLoader::getInstance();
    const float F = smallFontHeight (locale);
    const auto text = [&] (unsigned int id) { return getSeveralText (txt, (unsigned int) locale, id); };

    constexpr float unsqueezed = 1.0f;
    // This text takes a number and the one below takes the product name, so a translation needs an
    // integer placeholder here and a %s there.
    addText (formatted (text (SEVERAL_CONNECTED).toRawUTF8(), severalConnected()), textFont (fontName, textHeight, true),
             x, y, W - (x + stepRightMargin), 2 * linePitch, 2, unsqueezed);
    y = followingTextY() + stepGap;
    constexpr int bodyLines = 4;
    addText (formatted (text (SEVERAL_LEAVE_ONE).toRawUTF8(), productName().toRawUTF8()), textFont (fontName, F, false),
             x, y, W - (x + stepRightMargin), linePitch * bodyLines, bodyLines, unsqueezed);
}

void MainComponent::dispNoAccess (float x, float y, int locale, const juce::String& fontName)
{
    // Laid out as the not-found instructions: a bold line, then the steps in
    // the language's instruction height, each below the last. Long lines are
    // broken rather than squeezed: these sentences are read once, carefully.
    const float W = (float) getWidth();
    auto& txt = *TxtLoader::getInstance();
    const auto product = productName();
    const float F = smallFontHeight (locale);
    // Returns the text as stored. The caller decides whether it goes through formatted(), and only
    // the sentences that name the product do.
    const auto text = [&] (unsigned int id) { return getAccessText (txt, (unsigned int) locale, id); };

    constexpr float unsqueezed = 1.0f;
    addText (formatted (text (ACCESS_DENIED).toRawUTF8(), product.toRawUTF8()), textFont (fontName, textHeight, true), x, y,
             W - (x + stepRightMargin), 2 * linePitch, 2, unsqueezed);
    y = followingTextY() + stepGap;

    constexpr int ruleLines = 3, replugLines = 3;
    // Passed on without formatted(), so a percent sign in this text would appear as it is written.
    addText (text (ACCESS_RULE), textFont (fontName, F, false), x, y, W - (x + stepRightMargin), linePitch * ruleLines, ruleLines, unsqueezed);
    // Follows the real end of the text, not the three lines allowed for it, so a short translation
    // leaves no hole before the next step.
    y = followingTextY() + stepGap;

    addText (formatted (text (ACCESS_REPLUG).toRawUTF8(), product.toRawUTF8()), textFont (fontName, F, false), x, y,
             W - (x + stepRightMargin), linePitch * replugLines, replugLines, unsqueezed);
}
