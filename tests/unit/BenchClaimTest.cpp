// Several updates at once, one per controller: the bench lock that the
// window and an update of any controller hold alone and updates of chosen
// controllers share, each controller's own claim, and the list of
// controllers being updated that a refused start tells.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Linux/Instance/BenchClaim.h"
#include "support/Cases.h"
#include "support/TempDir.h"

using namespace qvl::platform;
using qvl::test::TempDir;

namespace
{
// One ordered pair of claims on the same bench. secondHeld says whether the second claim succeeds
// while the first is still held, so both orders of shared and exclusive need a case of their own.
struct HoldCase
{
    const char* name;
    BenchHold first;
    BenchHold second;
    bool secondHeld;
};

class BenchHoldTest : public testing::TestWithParam<HoldCase>
{
};

TEST_P (BenchHoldTest, SharedHoldersRunSideBySideAndAnExclusiveOneAlone)
{
    const HoldCase& c = GetParam();
    // A fresh folder for each case, so no lock file of an earlier case can decide this one.
    TempDir folder;
    const auto socket = folder.file ("app.socket");
    auto first = claimBench (socket, c.first);
    ASSERT_TRUE (first.held) << first.failure;
    // Both claims come from this one process, so a lock that only tells processes apart would let
    // the second through and fail the exclusive cases.
    auto second = claimBench (socket, c.second);
    EXPECT_EQ (second.held, c.secondHeld);
    // A bench held by someone else is reported as busy with an empty failure text; the text is for
    // errors, as the unusable folder below shows.
    EXPECT_EQ (second.busy, ! c.secondHeld);
    EXPECT_EQ (second.failure, "");
    // The first holder gone, any start may hold the bench.
    first.lockFd.reset();
    // In the shared pair the second claim holds the bench too, so dropping only the first would
    // leave the exclusive claim below refused.
    second.lockFd.reset();
    EXPECT_TRUE (claimBench (socket, BenchHold::exclusive).held);
}

INSTANTIATE_TEST_SUITE_P (
    Holds, BenchHoldTest,
    testing::Values (HoldCase { "two_chosen_controllers", BenchHold::shared, BenchHold::shared, true },
                     HoldCase { "window_beside_chosen_controller", BenchHold::shared, BenchHold::exclusive, false },
                     HoldCase { "chosen_controller_beside_window", BenchHold::exclusive, BenchHold::shared, false },
                     HoldCase { "two_windows", BenchHold::exclusive, BenchHold::exclusive, false }),
    qvl::test::caseName);

TEST (BenchClaim, UnusableFolderIsAFailureNotABusyBench)
{
    // The folder does not exist, so the lock file cannot be made. That is neither held nor busy: a
    // caller that took it for busy would blame another update that is not there.
    const auto claim = claimBench ("/nonexistent-folder/app.socket", BenchHold::shared);
    EXPECT_FALSE (claim.held);
    EXPECT_FALSE (claim.busy);
    // The text must name the lock file itself, which is the socket path with ".bench.lock" added.
    EXPECT_NE (claim.failure.find ("/nonexistent-folder/app.socket.bench.lock"), std::string::npos) << claim.failure;
}

struct IdentityCase
{
    const char* name;
    const char* identity;
    const char* socketName;   // after "app.socket.controller."
};

class ControllerSocketTest : public testing::TestWithParam<IdentityCase>
{
};

// Each identity has one name, read back as that identity: two spellings of
// different controllers never meet in one claim.
TEST_P (ControllerSocketTest, NameReadsBackAsTheIdentity)
{
    const IdentityCase& c = GetParam();
    const std::string socket = "/run/user/1000/app.socket";
    // Both directions are checked: the exact file name, and that reading it back gives the
    // identity unchanged.
    const auto path = controllerSocketPath (socket, c.identity);
    EXPECT_EQ (path, socket + ".controller." + c.socketName);
    EXPECT_EQ (controllerOfSocketPath (socket, path), std::optional<std::string> (c.identity));
}

// An escaped byte becomes an underscore and two upper-case hex digits: "/" is 0x2F, so
// "/dev/hidraw3" gives "_2Fdev_2Fhidraw3". The underscore is escaped as well, as 5F; left plain,
// the identity "a_2Fb" would get the same name as "a/b".
INSTANTIATE_TEST_SUITE_P (Identities, ControllerSocketTest,
                          testing::Values (IdentityCase { "usb_path", "1-2.3", "1-2.3" },
                                           IdentityCase { "node", "/dev/hidraw3", "_2Fdev_2Fhidraw3" },
                                           IdentityCase { "simulated_bus_name", "bus:2", "bus_3A2" },
                                           IdentityCase { "underscore", "a_b", "a_5Fb" },
                                           IdentityCase { "space", "a b", "a_20b" }),
                          qvl::test::caseName);

TEST (BenchClaim, NamesThatAreNoControllersClaimAreNotReadAsOne)
{
    const std::string socket = "/run/app.socket";
    // "_2" is cut short and "_zz" is not hex. "_41" would be "A", a letter that needs no escape,
    // so accepting it would give one identity two names. A bare "/" is refused because it is
    // written as "_2F".
    for (const char* candidate : { "/run/app.socket", "/run/app.socket.controller.", "/run/app.socket.lock",
                                   "/run/app.socket.controller._2", "/run/app.socket.controller._zz",
                                   "/run/app.socket.controller._41", "/run/other.socket.controller.1-2",
                                   "/run/app.socket.controller.a/b" })
        EXPECT_EQ (controllerOfSocketPath (socket, candidate), std::nullopt) << candidate;
}

TEST (BenchClaim, SecondClaimOfAControllerFindsTheFirstAndOtherControllersAreFree)
{
    TempDir folder;
    const auto socket = folder.file ("app.socket");
    auto first = claimController (socket, "1-2.3", 2000);
    ASSERT_TRUE (first.listenFd) << first.failure;
    // The same identity on the same socket meets the first claim even within one process; "1-2.4"
    // below differs in one character and is free.
    auto again = claimController (socket, "1-2.3", 2000);
    EXPECT_TRUE (again.otherRunning);
    auto other = claimController (socket, "1-2.4", 2000);
    EXPECT_TRUE (other.listenFd) << other.failure;
    EXPECT_FALSE (other.otherRunning);
    releaseInstance (again);
    releaseInstance (other);
    releaseInstance (first);
}

TEST (BenchClaim, ControllersBeingUpdatedAreTheHeldClaimsOnly)
{
    TempDir folder;
    const auto socket = folder.file ("app.socket");
    EXPECT_EQ (controllersBeingUpdated (socket), std::vector<std::string> {});

    auto a = claimController (socket, "1-2.4", 2000);
    auto b = claimController (socket, "/dev/hidraw3", 2000);
    auto gone = claimController (socket, "1-2.1", 2000);
    ASSERT_TRUE (a.listenFd && b.listenFd && gone.listenFd);
    // Ended as a crash ends it: its socket and lock files stay, its lock goes.
    gone.listenFd.reset();
    gone.lockFd.reset();
    // The user's own instance and the bench are no controllers.
    auto own = claimInstance (socket, 2000);
    auto bench = claimBench (socket, BenchHold::shared);
    ASSERT_TRUE (own.listenFd && bench.held);

    // The order is that of the identities, not of the claims, where "1-2.4" came first, nor of the
    // file names: "/" (0x2F) sorts before "1" (0x31), while the escaped name's "_" (0x5F) would
    // sort after it. "1-2.1" is missing although its files are still there, so a held lock counts
    // and not a file.
    EXPECT_EQ (controllersBeingUpdated (socket), (std::vector<std::string> { "/dev/hidraw3", "1-2.4" }));
    releaseInstance (a);
    EXPECT_EQ (controllersBeingUpdated (socket), (std::vector<std::string> { "/dev/hidraw3" }));
    releaseInstance (b);
    releaseInstance (own);
    // The bench is still held here and the files of "1-2.1" still lie in the folder; neither may
    // show up as a controller.
    EXPECT_EQ (controllersBeingUpdated (socket), std::vector<std::string> {});
}

TEST (BenchClaim, ListReadsAsALine)
{
    // No controllers give an empty text. Commas part all but the last two names, which "and"
    // joins, with no comma before it.
    EXPECT_EQ (controllerList ({}), "");
    EXPECT_EQ (controllerList ({ "1-2.3" }), "1-2.3");
    EXPECT_EQ (controllerList ({ "1-2.3", "1-2.4" }), "1-2.3 and 1-2.4");
    EXPECT_EQ (controllerList ({ "1-2.1", "1-2.3", "/dev/hidraw7" }), "1-2.1, 1-2.3 and /dev/hidraw7");
}
} // namespace
