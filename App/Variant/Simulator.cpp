// The simulator build: the updater run against simulated devices in tests.

#include "Common/BuildVariant.h"
#include "Linux/Route/DefaultRoute.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace qvl::variant
{
namespace
{
// A scale from the environment: greater than 0, at most 1; `unset` when the
// variable is not there.
double readScale (const char* name, double unset)
{
    const char* text = std::getenv (name);
    if (text == nullptr || *text == '\0')
        return unset;
    char* end = nullptr;
    const double value = std::strtod (text, &end);
    if (end == text || *end != '\0' || ! (value > 0.0 && value <= 1.0))
    {
        std::fprintf (stderr, "%s must be a number greater than 0 and at most 1; using 1\n", name);
        return 1.0;
    }
    return value;
}

double timeScale()
{
    static const double scale = readScale ("QVL_SIM_TIME_SCALE", 1.0);
    return scale;
}

int scaled (int milliseconds, double scale)
{
    return juce::jmax (milliseconds > 0 ? 1 : 0, (int) (milliseconds * scale + 0.5));
}

juce::String jsonString (const juce::String& s)
{
    juce::String out ("\"");
    for (auto c : s)
    {
        switch (c)
        {
            case '"': out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            case '\n': out << "\\n"; break;
            case '\r': out << "\\r"; break;
            case '\t': out << "\\t"; break;
            default:
                if (c < 0x20)
                    out << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4);
                else
                    out << juce::String::charToString (c);
        }
    }
    return out + "\"";
}
} // namespace

int scaledMs (int milliseconds)
{
    return scaled (milliseconds, timeScale());
}

int answerLimitMs (int milliseconds)
{
    static const double scale = readScale ("QVL_SIM_ANSWER_SCALE", timeScale());
    return scaled (milliseconds, scale);
}

bool startAllowed()
{
    // A default route of either IP version refuses the start.
    if (qvl::platform::hasDefaultRoute())
    {
        std::fprintf (stderr,
                      "QVLUpdateProgram-sim: this network namespace has a default route. The simulator build "
                      "talks to the display unit's private addresses and runs only where that traffic cannot "
                      "leave the machine: start it under 'unshare -n' or in a test namespace.\n");
        return false;
    }
    return true;
}

void reportScreen (const ScreenReport& r)
{
    juce::String line;
    line << "{\"status\":" << r.status << ",\"error\":" << r.error << ",\"device\":" << r.device
         << ",\"locale\":" << r.locale << ",\"title\":" << jsonString (r.title)
         << ",\"text\":" << jsonString (r.texts.joinIntoString ("\n"))
         << ",\"ok\":" << (r.okVisible ? jsonString (r.ok) : juce::String ("null"))
         << ",\"cancel\":" << (r.cancelVisible ? jsonString (r.cancel) : juce::String ("null"))
         << ",\"combo\":" << (r.combo ? "true" : "false") << ",\"bars\":" << (r.bars ? "true" : "false")
         << ",\"image\":" << (r.image ? "true" : "false") << ",\"access\":" << (r.access ? "true" : "false")
         << ",\"several\":" << r.several << "}";
    std::cout << line.toStdString() << std::endl;
}
} // namespace qvl::variant
