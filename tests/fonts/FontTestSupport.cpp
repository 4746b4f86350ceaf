/*
 * Spells characters out as code points for test messages, and finds the Latin test face by trying
 * two folders in order.
 */
#include "FontTestSupport.h"

namespace qvl::test
{
std::string codePoints (const juce::String& text)
{
    juce::String out;
    // Pads to four digits: A gives U+0041, while U+10FFFD stays whole.
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        out << "U+" << juce::String::toHexString ((int) p.getAndAdvance()).toUpperCase().paddedLeft ('0', 4) << " ";
    // Empty text gives "", which tests expect when no glyph is missing.
    return out.trimEnd().toStdString();
}

juce::File liberationSansRegular()
{
    for (const char* folder : { "liberation2", "liberation" })
    {
        const juce::File file ("/usr/share/fonts/truetype/" + juce::String (folder) + "/LiberationSans-Regular.ttf");
        if (file.existsAsFile())
            return file;
    }
    // Neither folder has it: existsAsFile() is false on this empty File.
    return {};
}
} // namespace qvl::test
