/*
 * Lets several updaters of one user run side by side by means of lock files named after the
 * instance socket. claimBench takes the common lock, shared or exclusive, and claimController adds
 * a claim on one controller through claimInstance. The identity is encoded into the file name, so
 * controllersBeingUpdated can list the folder, decode the names and probe each lock without any
 * other record. Lock files stay behind after use; only a held flock counts, never the mere
 * existence of a file.
 */
#include "Linux/Instance/BenchClaim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>

namespace qvl::platform
{
namespace
{
constexpr const char* controllerInfix = ".controller.";
constexpr const char* lockSuffix = ".lock";

// '_' is left out because it starts an escape; it is itself written as "_5F".
bool keptAsItIs (unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Upper case only, as encoded writes it; "_2f" is therefore refused by decoded.
int hexValue (char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A '/' must not reach the file name, so "/dev/hidraw7" becomes "_2Fdev_2Fhidraw7".
std::string encoded (const std::string& identity)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : identity)
    {
        const auto byte = (unsigned char) c;
        if (keptAsItIs (byte))
            out += c;
        else
            out += { '_', digits[byte >> 4], digits[byte & 15] };
    }
    return out;
}

std::optional<std::string> decoded (const std::string& name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); ++i)
    {
        const auto c = (unsigned char) name[i];
        if (keptAsItIs (c))
        {
            out += name[i];
            continue;
        }
        // An escape needs two more characters, so a name ending in "_2" is refused.
        if (c != '_' || i + 2 >= name.size())
            return std::nullopt;
        const int high = hexValue (name[i + 1]), low = hexValue (name[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        const auto byte = (unsigned char) (high * 16 + low);
        // Only the one spelling each identity has reads back.
        if (keptAsItIs (byte))
            return std::nullopt;
        out += (char) byte;
        i += 2;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// Gives "." for a bare name and "/" for a file in the root, so the result can always be opened as
// a folder.
std::string folderOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr (0, slash);
}

std::string nameOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? path : path.substr (slash + 1);
}

// Someone holds the lock file's lock now (the file itself stays after its
// holder has gone).
bool lockHeld (const std::string& lockPath)
{
    const UniqueFd fd (::open (lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (! fd)
        return false;
    // A shared, non-waiting request fails only against an exclusive holder, and two probes do not
    // disturb each other. While it is held, though, a claim's own exclusive attempt is refused and
    // has to be retried.
    if (::flock (fd.get(), LOCK_SH | LOCK_NB) == 0)
        return false;   // dropped again as the descriptor closes
    return errno == EWOULDBLOCK;
}
} // namespace

BenchClaim claimBench (const std::string& socketPath, BenchHold hold)
{
    BenchClaim claim;
    const auto lockPath = socketPath + ".bench" + lockSuffix;
    UniqueFd lock (::open (lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (! lock)
    {
        claim.failure = "cannot open \"" + lockPath + "\": " + std::strerror (errno);
        return claim;
    }
    int rc;
    // LOCK_NB gives EWOULDBLOCK instead of waiting. Shared holders coexist, while an exclusive one
    // excludes all others; a signal only repeats the attempt.
    do
        rc = ::flock (lock.get(), (hold == BenchHold::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
    {
        // The lock belongs to the open descriptor, so the claim must be kept alive for the whole
        // update; closing lockFd gives the bench up.
        claim.lockFd = std::move (lock);
        claim.held = true;
    }
    else if (errno == EWOULDBLOCK)
        claim.busy = true;
    else
        claim.failure = "cannot lock \"" + lockPath + "\": " + std::strerror (errno);
    return claim;
}

std::string controllerSocketPath (const std::string& socketPath, const std::string& identity)
{
    return socketPath + controllerInfix + encoded (identity);
}

std::optional<std::string> controllerOfSocketPath (const std::string& socketPath, const std::string& candidatePath)
{
    const auto prefix = socketPath + controllerInfix;
    // The size test also refuses an empty identity after the prefix.
    if (candidatePath.size() <= prefix.size() || candidatePath.compare (0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const auto name = candidatePath.substr (prefix.size());
    // A name of a claim's lock file is not one of a socket.
    if (name.find ('/') != std::string::npos)
        return std::nullopt;
    return decoded (name);
}

InstanceClaim claimController (const std::string& socketPath, const std::string& identity, int timeoutMs)
{
    return claimInstance (controllerSocketPath (socketPath, identity), timeoutMs);
}

std::vector<std::string> controllersBeingUpdated (const std::string& socketPath)
{
    std::vector<std::string> found;
    const auto folder = folderOf (socketPath);
    const auto socketName = nameOf (socketPath);
    DIR* dir = ::opendir (folder.c_str());
    if (dir == nullptr)
        return found;
    const std::string suffix = lockSuffix;
    while (const dirent* entry = ::readdir (dir))
    {
        const std::string name = entry->d_name;
        if (name.size() <= suffix.size() || name.compare (name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const auto socketFile = folder + "/" + name.substr (0, name.size() - suffix.size());
        // The socket path is rebuilt from folder and name so that both arguments start alike: a
        // bare "x.socket" is compared as "./x.socket". The bench lock lacks the controller infix
        // and drops out here.
        const auto identity = controllerOfSocketPath (folder + "/" + socketName, socketFile);
        if (identity && lockHeld (socketFile + suffix))
            found.push_back (*identity);
    }
    ::closedir (dir);
    std::sort (found.begin(), found.end());
    return found;
}

std::string controllerList (const std::vector<std::string>& identities)
{
    std::string text;
    for (size_t i = 0; i < identities.size(); ++i)
    {
        // With three entries, the second is preceded by ", " and the third by " and "; a single
        // entry gets no separator.
        if (i > 0)
            text += i + 1 == identities.size() ? " and " : ", ";
        text += identities[i];
    }
    return text;
}
} // namespace qvl::platform
