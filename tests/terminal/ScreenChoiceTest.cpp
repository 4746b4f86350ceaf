// Which screen shows: every rung of the one decision the window and the
// terminal share, and which rung wins where several hold at once.

#include "Common/MainComponent.h"
#include "Common/ScreenChoice.h"
#include "Common/Terminal/TerminalView.h"

#include <gtest/gtest.h>

namespace
{
constexpr int language = MainComponent::STATUS_SELECT_LANGUAGE;
constexpr int notFound = MainComponent::STATUS_NOT_FOUND;
constexpr int ready = MainComponent::STATUS_READY;
constexpr int updating = MainComponent::STATUS_UPDATING;
constexpr int complete = MainComponent::STATUS_COMPLETE;
constexpr int error = MainComponent::STATUS_ERROR;

constexpr bool usable = true, unusable = false;
constexpr bool denied = true, allowed = false;
constexpr bool holding = true, notHolding = false;

TEST (ScreenChoice, EveryRungAndWhichComesFirst)
{
    struct Case
    {
        qvl::ScreenInputs inputs;
        const char* screen;
    };
    const Case cases[] = {
        // The language choice comes before anything the packages or the
        // controllers say.
        { { language, usable, allowed, notHolding, 0 }, "language" },
        { { language, unusable, allowed, notHolding, 0 }, "language" },
        { { language, usable, denied, notHolding, 3 }, "language" },
        // The hold comes before every screen of the controllers and of the
        // packages.
        { { notFound, usable, allowed, holding, 0 }, "hold" },
        { { ready, usable, allowed, holding, 0 }, "hold" },
        { { notFound, usable, denied, holding, 2 }, "hold" },
        { { notFound, unusable, allowed, holding, 0 }, "hold" },
        // Unusable packages: whatever the state or the controllers.
        { { notFound, unusable, allowed, notHolding, 0 }, "file-error" },
        { { notFound, unusable, denied, notHolding, 2 }, "file-error" },
        { { ready, unusable, allowed, notHolding, 0 }, "file-error" },
        { { complete, unusable, allowed, notHolding, 0 }, "file-error" },
        { { error, unusable, allowed, notHolding, 0 }, "file-error" },
        // Not found: several connected first, then no access, then none.
        { { notFound, usable, allowed, notHolding, 2 }, "several" },
        { { notFound, usable, denied, notHolding, 3 }, "several" },
        { { notFound, usable, denied, notHolding, 1 }, "no-access" },
        { { notFound, usable, denied, notHolding, 0 }, "no-access" },
        { { notFound, usable, allowed, notHolding, 1 }, "not-found" },
        { { notFound, usable, allowed, notHolding, 0 }, "not-found" },
        // Past not found, access and other controllers no longer matter.
        { { ready, usable, allowed, notHolding, 0 }, "ready" },
        { { ready, usable, denied, notHolding, 2 }, "ready" },
        { { updating, usable, allowed, notHolding, 0 }, "updating" },
        { { updating, usable, denied, notHolding, 2 }, "updating" },
        { { complete, usable, allowed, notHolding, 0 }, "complete" },
        { { error, usable, allowed, notHolding, 0 }, "error" },
    };
    for (const auto& c : cases)
    {
        const auto& in = c.inputs;
        EXPECT_STREQ (qvl::terminal::stateName (qvl::chooseScreen (in)), c.screen)
            << "status " << in.status << ", packages " << (in.packagesUsable ? "usable" : "unusable") << ", access "
            << (in.accessDenied ? "denied" : "allowed") << ", " << (in.holding ? "holding" : "not holding")
            << ", several " << in.several;
    }
}
} // namespace
