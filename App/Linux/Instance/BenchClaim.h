#pragma once
// Several updates at once, one per controller. The user's one instance
// (SingleInstance.h) stays what the window holds, and what a terminal update
// holds that takes whichever controller it finds. Terminal updates of
// controllers chosen by name share the user's updates among themselves: each
// holds the bench lock beside the instance socket shared, where the window
// and the other kind hold it exclusively, and each claims its own controller
// besides, with an instance socket and lock of the controller's own (named
// after its stable identity: the place on the USB tree, else the node). So
// one controller is never updated by two updaters, and nothing that may take
// any controller runs beside an update of a chosen one.

#include "Base/UniqueFd.h"
#include "Linux/Instance/SingleInstance.h"

#include <optional>
#include <string>
#include <vector>

namespace qvl::platform
{
enum class BenchHold
{
    exclusive,   // the window, a terminal update of whichever controller it finds
    shared       // a terminal update of a chosen controller
};

struct BenchClaim
{
    UniqueFd lockFd;        // held while the update runs; the system drops it with the process
    bool held = false;
    bool busy = false;      // another updater of this user holds the bench so that this one cannot
    std::string failure;    // why neither: the lock file could not be used
};

// The bench lock beside the instance socket ("<socket>.bench.lock"), taken
// without waiting.
BenchClaim claimBench (const std::string& socketPath, BenchHold hold);

// The path of a controller's own claim socket, beside the instance socket:
// the identity spelt into the name so that it reads back unambiguously
// (letters, digits, '.' and '-' as they are, any other byte as "_XX").
std::string controllerSocketPath (const std::string& socketPath, const std::string& identity);

// The identity whose claim socket is at candidatePath, or nothing when that
// is not a controller's claim socket beside socketPath.
std::optional<std::string> controllerOfSocketPath (const std::string& socketPath, const std::string& candidatePath);

// Claims the controller for this process (claimInstance on its own socket):
// otherRunning when another updater of this user updates it now.
InstanceClaim claimController (const std::string& socketPath, const std::string& identity, int timeoutMs);

// The controllers whose claims are held now (their updates run), sorted.
std::vector<std::string> controllersBeingUpdated (const std::string& socketPath);

// "1-2.3, 1-2.4 and /dev/hidraw7": the list as a line says it.
std::string controllerList (const std::vector<std::string>& identities);
} // namespace qvl::platform
