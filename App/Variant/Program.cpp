// The program itself: no settings, no output.

#include "Common/BuildVariant.h"

namespace qvl::variant
{
int scaledMs (int milliseconds)
{
    return milliseconds;
}

int answerLimitMs (int milliseconds)
{
    return milliseconds;
}

bool startAllowed()
{
    return true;
}

void reportScreen (const ScreenReport&)
{
}
} // namespace qvl::variant
