// The descriptor owner: who closes what, and when, seen from the process's
// descriptor table.

#include "Base/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using qvl::UniqueFd;

namespace
{
// Asks for the descriptor flags, which changes nothing on the descriptor. On a number that is not
// open, fcntl fails and sets errno to EBADF, so a caller that also checks errno must do that
// first.
bool isOpen (int fd)
{
    return ::fcntl (fd, F_GETFD) != -1;
}

int openNull()
{
    return ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
}

// One row of the table below. The test opens a and b, passes them to run and then compares which
// of them are still open with the two flags.
struct OwnerCase
{
    const char* label;
    // Does something with two open descriptors; checks of the owners' own
    // state are inside.
    std::function<void (int a, int b)> run;
    bool aOpenAfter;
    bool bOpenAfter;
};

const OwnerCase ownerCases[] = {
    { "the destructor closes",
      [] (int a, int) { UniqueFd owner (a); },
      false, true },
    { "move construction leaves the source empty",
      [] (int a, int) {
          UniqueFd source (a);
          UniqueFd moved (std::move (source));
          EXPECT_FALSE (source);
          EXPECT_EQ (source.get(), -1);
          EXPECT_EQ (moved.get(), a);
          EXPECT_TRUE (isOpen (a));
          // Without this release the destructor of moved would close a when the lambda returns,
          // and the row's expectation that a stays open would fail.
          moved.release();
      },
      true, true },
    { "move assignment closes what the target held",
      [] (int a, int b) {
          UniqueFd source (a);
          UniqueFd target (b);
          target = std::move (source);
          EXPECT_FALSE (source);
          EXPECT_EQ (target.get(), a);
          // b is closed by the assignment itself, while target is still alive, not later by its
          // destructor.
          EXPECT_FALSE (isOpen (b));
          target.release();
      },
      true, false },
    { "a move onto itself keeps the descriptor",
      [] (int a, int) {
          UniqueFd owner (a);
          // The alias makes source and target of the assignment one object. An assignment that
          // closed the target's descriptor before taking the source's would lose a here.
          UniqueFd& same = owner;
          owner = std::move (same);
          EXPECT_EQ (owner.get(), a);
          owner.release();
      },
      true, true },
    { "reset closes the old one and holds the new one",
      [] (int a, int b) {
          UniqueFd owner (a);
          owner.reset (b);
          EXPECT_FALSE (isOpen (a));
          EXPECT_EQ (owner.get(), b);
          owner.release();
      },
      false, true },
    { "reset to nothing closes",
      [] (int a, int) {
          UniqueFd owner (a);
          owner.reset();
          EXPECT_FALSE (owner);
          EXPECT_FALSE (isOpen (a));
      },
      false, true },
    { "reset to the held descriptor keeps it open",
      [] (int a, int) {
          UniqueFd owner (a);
          owner.reset (a);
          // A reset that closed the old number without comparing it to the new one would leave the
          // owner holding a closed descriptor.
          EXPECT_TRUE (isOpen (a));
          owner.release();
      },
      true, true },
    { "release hands the descriptor over",
      [] (int a, int) {
          UniqueFd owner (a);
          EXPECT_EQ (owner.release(), a);
          EXPECT_FALSE (owner);
      },
      true, true },
};

TEST (UniqueFd, ClosesExactlyWhatItOwns)
{
    for (const auto& c : ownerCases)
    {
        SCOPED_TRACE (c.label);
        const int a = openNull();
        const int b = openNull();
        ASSERT_GE (a, 0);
        ASSERT_GE (b, 0);
        c.run (a, b);
        // No descriptor may be opened between run and these checks: the kernel hands out the
        // lowest free number, so a closed a could look open again.
        EXPECT_EQ (isOpen (a), c.aOpenAfter);
        EXPECT_EQ (isOpen (b), c.bOpenAfter);
        // What the case left open is the test's to close.
        for (const int fd : { a, b })
            if (isOpen (fd))
                ::close (fd);
    }
}

TEST (UniqueFd, EmptyOwnerClosesNothing)
{
    const int other = openNull();
    ASSERT_GE (other, 0);
    {
        UniqueFd empty;
        EXPECT_FALSE (empty);
        EXPECT_EQ (empty.get(), -1);
        empty.reset();
    }
    EXPECT_TRUE (isOpen (other));
    ::close (other);
}

// A failed connect's errno is read after its socket is gone: the close must
// not overwrite it, even a close that fails.
TEST (UniqueFd, KeepsErrnoAcrossItsClose)
{
    const struct
    {
        const char* label;
        bool closedBefore; // the number is no longer open: its close fails with EBADF
    } cases[] = { { "a close that succeeds", false }, { "a close that fails", true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const int fd = openNull();
        ASSERT_GE (fd, 0);
        if (c.closedBefore)
            ::close (fd);
        errno = ECONNREFUSED;
        {
            UniqueFd owner (fd);
        }
        // This check has to precede isOpen, whose fcntl sets errno to EBADF on the closed number.
        EXPECT_EQ (errno, ECONNREFUSED);
        EXPECT_FALSE (isOpen (fd));

        const int next = openNull();
        ASSERT_GE (next, 0);
        UniqueFd owner (next);
        // Set after the open and the construction, so that only reset can disturb it. In both
        // rounds this close succeeds, as next is freshly opened.
        errno = ETIMEDOUT;
        owner.reset();
        EXPECT_EQ (errno, ETIMEDOUT);
    }
}
} // namespace
