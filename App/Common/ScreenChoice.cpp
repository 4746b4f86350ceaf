/*
 * Reduces the updater's state to a single screen by testing conditions in order of precedence and
 * returning at the first that holds.
 */
#include "Common/ScreenChoice.h"

#include "Common/MainComponent.h"

namespace qvl
{
Screen chooseScreen (const ScreenInputs& in)
{
    if (in.status == MainComponent::STATUS_SELECT_LANGUAGE)
        return Screen::language;
    if (in.holding)
        return Screen::hold;
    if (! in.packagesUsable)
        return Screen::fileError;
    switch (in.status)
    {
        case MainComponent::STATUS_NOT_FOUND:
            // More than one controller outranks a denied one: with several at 2 and accessDenied
            // true, the result is Screen::several.
            return in.several > 1 ? Screen::several : in.accessDenied ? Screen::noAccess : Screen::notFound;
        case MainComponent::STATUS_READY: return Screen::ready;
        case MainComponent::STATUS_UPDATING: return Screen::updating;
        case MainComponent::STATUS_COMPLETE: return Screen::complete;
        default: return Screen::error;
    }
}
} // namespace qvl
