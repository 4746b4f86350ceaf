#include "FontTestSupport.h"

namespace qvl::test
{
std::string codePoints (const juce::String& text)
{
    juce::String out;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        out << "U+" << juce::String::toHexString ((int) p.getAndAdvance()).toUpperCase().paddedLeft ('0', 4) << " ";
    return out.trimEnd().toStdString();
}
} // namespace qvl::test
