#include "Base/Diagnostics.h"

#include "Common/Network/ncommon.h"
#include "Base/Utf8.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qvl
{
namespace
{
std::mutex sinkLock;

DiagnosticSink& currentSink()
{
    static DiagnosticSink sink;
    return sink;
}

// What the caps of the topics have let through and left out, for the sink
// installed now. Guarded by sinkLock.
struct TopicCount
{
    std::string name;
    int shown = 0;
    long leftOut = 0;
    std::string lastLeftOut;
};

struct Caps
{
    std::vector<TopicCount> topics;   // our own names: a handful
    std::string lastPassed;
};

Caps& caps()
{
    static Caps state;
    return state;
}

TopicCount& topicNamed (const char* name)
{
    auto& topics = caps().topics;
    for (auto& t : topics)
        if (t.name == name)
            return t;
    return topics.emplace_back (TopicCount { name });
}

std::string plural (long n, const char* one, const char* many)
{
    return std::to_string (n) + " " + (n == 1 ? one : many);
}

// Tells the sink what each topic but `except` has left out since it last
// did. Under sinkLock, with a sink.
void tellLeftOut (const char* except)
{
    for (auto& t : caps().topics)
    {
        if (t.leftOut == 0 || (except != nullptr && t.name == except))
            continue;
        currentSink() ("(" + plural (t.leftOut, "more line", "more lines") + " about " + t.name + " left out; the last: "
                       + t.lastLeftOut + ")");
        t.leftOut = 0;
        caps().lastPassed.clear();
    }
}

void deliver (const std::string& text)
{
    const char* topic = current_net_topic();
    std::lock_guard<std::mutex> guard (sinkLock);
    if (! currentSink())
        return;
    // A line the same as the one before costs nothing: the sink counts it.
    if (topic != nullptr && text != caps().lastPassed)
    {
        auto& count = topicNamed (topic);
        if (count.shown >= diagnosticLinesPerTopic)
        {
            ++count.leftOut;
            count.lastLeftOut = text;
            return;
        }
        ++count.shown;
    }
    tellLeftOut (topic);
    caps().lastPassed = text;
    currentSink() (text);
}

void networkMessage (void*, int failure, const char* message)
{
    if (message != nullptr)
        deliver (std::string (failure != 0 ? "network failure: " : "network: ") + message);
}

std::shared_ptr<StreamSink>& standardErrorSink()
{
    static std::shared_ptr<StreamSink> sink;
    return sink;
}

// What the standard-error sink does with a line: write it, keep it, or
// forget it. Guarded by sinkLock.
struct StandardErrorGate
{
    enum class Mode { write, keep, drop } mode = Mode::write;
    size_t keep = 0;
    std::vector<std::string> kept;
    size_t first = 0;     // kept is a ring: the oldest line's place
    long leftOut = 0;     // older lines no longer kept

    void take (const std::string& message)
    {
        if (keep == 0)
            return;
        if (kept.size() < keep)
        {
            kept.push_back (message);
            return;
        }
        kept[first] = message;
        first = (first + 1) % keep;
        ++leftOut;
    }
};

StandardErrorGate& gate()
{
    static StandardErrorGate state;
    return state;
}

// The installed sink's way with a line, under sinkLock.
void toStandardError (StreamSink& sink, const std::string& message)
{
    auto& g = gate();
    if (g.mode == StandardErrorGate::Mode::write)
        sink (message);
    else if (g.mode == StandardErrorGate::Mode::keep)
        g.take (message);
}

// The prefix the standard-error sink was installed with, and the controller
// named after it. Guarded by sinkLock.
std::string& standardErrorPrefix()
{
    static std::string prefix;
    return prefix;
}

std::string& standardErrorController()
{
    static std::string controller;
    return controller;
}

std::string fullPrefix()
{
    const auto& controller = standardErrorController();
    return standardErrorPrefix() + (controller.empty() ? "" : "controller " + controller + ": ");
}

// The longest text a line shows: with the prefix, one line stays within
// what a pipe takes whole or not at all.
constexpr size_t maxShown = 2048;

void appendEscaped (std::string& out, const unsigned char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        char escaped[5];
        std::snprintf (escaped, sizeof (escaped), "\\x%02X", bytes[i]);
        out += escaped;
    }
}


// write() that neither kills the process nor leaves it a pending signal
// when the reader has gone, whatever SIGPIPE's disposition: SIGPIPE is held
// back on this thread for the call and, when it was raised, taken.
ssize_t writeWithoutSignal (int fd, const char* data, size_t size)
{
    sigset_t pipeOnly, before, pending;
    sigemptyset (&pipeOnly);
    sigaddset (&pipeOnly, SIGPIPE);
    pthread_sigmask (SIG_BLOCK, &pipeOnly, &before);
    sigpending (&pending);
    const bool alreadyPending = sigismember (&pending, SIGPIPE) == 1;
    const ssize_t n = ::write (fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && ! alreadyPending)
    {
        const timespec none {};
        while (sigtimedwait (&pipeOnly, nullptr, &none) < 0 && errno == EINTR)
        {
        }
    }
    pthread_sigmask (SIG_SETMASK, &before, nullptr);
    errno = error;
    return n;
}
} // namespace

std::string diagnosticText (const std::string& message)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (message.data());
    const size_t size = message.size();
    std::string out;
    size_t i = 0;
    while (i < size && out.size() < maxShown)
    {
        const unsigned char lead = bytes[i];
        if (lead >= 0x20 && lead < 0x7F)
        {
            out += (char) lead;
            ++i;
            continue;
        }
        const size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        const bool wellFormed = length != 0 && i + length <= size
                             && qvl::text::isWellFormedUtf8 (std::string (message, i, length));
        const bool c1 = wellFormed && lead == 0xC2 && bytes[i + 1] <= 0x9F;
        if (wellFormed && ! c1)
            out.append (message, i, length);
        else
            appendEscaped (out, bytes + i, wellFormed ? length : 1);
        i += wellFormed ? length : 1;
    }
    if (i < size)
        out += "...";
    return out;
}

DiagnosticSink setDiagnosticSink (DiagnosticSink sink)
{
    std::lock_guard<std::mutex> guard (sinkLock);
    if (currentSink())
        tellLeftOut (nullptr);
    std::swap (currentSink(), sink);
    caps() = {};
    return sink;
}

void diagnostic (const char* format, ...)
{
    char text[512];
    va_list args;
    va_start (args, format);
    std::vsnprintf (text, sizeof (text), format, args);
    va_end (args);
    deliver (text);
}

StreamSink::StreamSink (int fd, std::string prefix) : m_fd (fd), m_prefix (std::move (prefix))
{
    struct stat st {};
    if (::fstat (fd, &st) != 0)
        return;
    if (S_ISSOCK (st.st_mode))
    {
        m_way = Way::send;
        return;
    }
    // A pipe or a terminal can stop taking lines (nobody reads it, a
    // terminal's output is stopped). O_NONBLOCK on the descriptor given would
    // change it for every process sharing it, so the sink opens one of its
    // own. A file never keeps a write waiting for long: it is written as is.
    if (S_ISFIFO (st.st_mode) || ::isatty (fd) == 1)
    {
        const auto path = "/proc/self/fd/" + std::to_string (fd);
        m_own.reset (::open (path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        // No reader left (ENXIO), or no /proc: nothing written can wait long
        // then, or the lines go as they always went.
        if (m_own)
            m_way = Way::waitless;
    }
}

StreamSink::~StreamSink()
{
    flush();
}

void StreamSink::operator() (const std::string& message)
{
    const auto text = diagnosticText (message);
    if (text == m_last)
    {
        ++m_repeats;
        return;
    }
    flush();
    // A dropped line is not the line above of a later repeat.
    m_last = writeLine (text) ? text : std::string();
}

void StreamSink::flush()
{
    if (m_repeats > 0
        && ! writeLine ("(the line above " + std::to_string (m_repeats) + (m_repeats == 1 ? " more time)" : " more times)")))
        m_dropped += m_repeats - 1;   // the note itself is counted as one
    m_repeats = 0;
    tellDropped();
}

bool StreamSink::tellDropped()
{
    if (m_dropped == 0)
        return true;
    if (! put (m_prefix + "(" + plural (m_dropped, "diagnostic line was", "diagnostic lines were") + " dropped)\n"))
        return false;
    m_dropped = 0;
    return true;
}

bool StreamSink::writeLine (const std::string& text)
{
    // What was dropped is told first, or this line is dropped too.
    if (tellDropped() && put (m_prefix + text + "\n"))
        return true;
    ++m_dropped;
    return false;
}

void StreamSink::setPrefix (std::string prefix)
{
    flush();
    m_prefix = std::move (prefix);
}

void StreamSink::setAroundWrite (AroundWrite aroundWrite)
{
    m_aroundWrite = std::move (aroundWrite);
}

bool StreamSink::put (std::string bytes)
{
    if (m_cut)
        bytes.insert (bytes.begin(), '\n');
    ssize_t n = -1;
    const auto write = [&] {
        do
        {
            if (m_way == Way::send)
                n = ::send (m_fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            else
                n = writeWithoutSignal (m_way == Way::waitless ? m_own.get() : m_fd, bytes.data(), bytes.size());
        } while (n < 0 && errno == EINTR);
    };
    if (m_aroundWrite)
        m_aroundWrite (write);
    else
        write();
    // A pipe takes a line of this size whole or not at all; a socket or a
    // full disk may take part of one, and the rest is lost with it.
    if (n > 0 && (size_t) n < bytes.size())
        m_cut = true;
    else if (n > 0)
        m_cut = false;
    return n >= 0 && (size_t) n == bytes.size();
}

void installStandardErrorDiagnostics (const std::string& prefix)
{
    std::string shown;
    {
        std::lock_guard<std::mutex> guard (sinkLock);
        standardErrorPrefix() = prefix;
        shown = fullPrefix();
    }
    auto sink = std::make_shared<StreamSink> (STDERR_FILENO, shown);
    standardErrorSink() = sink;
    {
        // A new sink writes its lines until told to keep them.
        std::lock_guard<std::mutex> guard (sinkLock);
        gate() = {};
    }
    setDiagnosticSink ([sink] (const std::string& message) { toStandardError (*sink, message); });
    set_net_sink (networkMessage, nullptr);
}

void setStandardErrorController (const std::string& controller)
{
    std::lock_guard<std::mutex> guard (sinkLock);
    // Outside text (a name from the device): shown as a line shows it.
    standardErrorController() = diagnosticText (controller);
    if (auto& sink = standardErrorSink())
        sink->setPrefix (fullPrefix());
}

void setStandardErrorAroundLine (StreamSink::AroundWrite hook)
{
    std::lock_guard<std::mutex> guard (sinkLock);
    if (auto& sink = standardErrorSink())
        sink->setAroundWrite (std::move (hook));
}

void uninstallStandardErrorDiagnostics()
{
    set_net_sink (nullptr, nullptr);
    setDiagnosticSink ({});
    if (auto sink = std::exchange (standardErrorSink(), nullptr))
    {
        std::lock_guard<std::mutex> guard (sinkLock);
        sink->flush();
    }
}
void holdStandardErrorLines (size_t keep)
{
    std::lock_guard<std::mutex> guard (sinkLock);
    gate() = {};
    gate().mode = StandardErrorGate::Mode::keep;
    gate().keep = keep;
}

void releaseStandardErrorLines()
{
    std::lock_guard<std::mutex> guard (sinkLock);
    auto& g = gate();
    if (g.mode == StandardErrorGate::Mode::write)
        return;
    auto kept = std::move (g.kept);
    const auto first = g.first;
    const auto leftOut = g.leftOut;
    g = {};
    auto& sink = standardErrorSink();
    if (sink == nullptr)
        return;
    if (leftOut > 0)
        (*sink) ("(" + plural (leftOut, "earlier line", "earlier lines") + " left out)");
    for (size_t i = 0; i < kept.size(); ++i)
        (*sink) (kept[(first + i) % kept.size()]);
}

void dropStandardErrorLines()
{
    std::lock_guard<std::mutex> guard (sinkLock);
    gate() = {};
    gate().mode = StandardErrorGate::Mode::drop;
}
} // namespace qvl
