#pragma once
// Sole ownership of one file descriptor: it is closed exactly once, by
// whoever holds it last, on every path.

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace qvl
{
class UniqueFd
{
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd (int fd) noexcept : m_fd (fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd (UniqueFd&& other) noexcept : m_fd (other.release()) {}
    UniqueFd& operator= (UniqueFd&& other) noexcept
    {
        reset (other.release());
        return *this;
    }

    UniqueFd (const UniqueFd&) = delete;
    UniqueFd& operator= (const UniqueFd&) = delete;

    // The descriptor, still owned here; -1 when none is held.
    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }

    // Hands the descriptor over to the caller, who closes it from now on.
    int release() noexcept { return std::exchange (m_fd, -1); }

    // Closes what is held and holds fd instead (-1: nothing).
    void reset (int fd = -1) noexcept
    {
        const int old = std::exchange (m_fd, fd);
        if (old < 0 || old == fd)
            return;
        // Callers read a failure's errno after the descriptor is gone. A close
        // interrupted by a signal is not retried: Linux has freed the number
        // already, and another thread may have been given it since.
        const int saved = errno;
        ::close (old);
        errno = saved;
    }

private:
    int m_fd = -1;
};
} // namespace qvl
