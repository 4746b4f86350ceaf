/*
 * Splits the first bytes of a file into adjoining pieces, sums each one separately and folds the
 * sums together in file order. The overload taking a path opens the file and passes its descriptor
 * to the other, which does the work. Helper threads take every piece but the first, which the
 * calling thread sums itself. Threads share only the descriptor, each writes to its own Piece, and
 * the results are read after all helpers have been joined.
 */
#include "Common/Package/FileCrc.h"

#include "Common/Package/Crc.h"
#include "Common/Package/RegularFile.h"
#include "Base/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qvl::package
{
namespace
{
// A piece below this is not worth a thread of its own.
constexpr uint64_t minPiece = 16u << 20;
constexpr size_t blockSize = 256 * 1024;

struct Piece
{
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t crc = 0;
    bool read = false;
};

// Sums one piece with positioned reads, so that the threads share the file
// without sharing a position.
void sumPiece (int fd, Piece& piece)
{
    std::vector<uint8_t> block (static_cast<size_t> (std::min<uint64_t> (piece.length, blockSize)));
    uint32_t value = 0xFFFFFFFFu;
    uint64_t done = 0;
    while (done < piece.length)
    {
        const auto want = static_cast<size_t> (std::min<uint64_t> (piece.length - done, block.size()));
        const auto got = ::pread (fd, block.data(), want, static_cast<off_t> (piece.offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        // Leaving read false is what makes crc32OfFile fail; the exception cannot be signalled by
        // crc, since 0 is a valid sum.
        if (got <= 0)
            return; // unreadable or shorter than expected
        value = update_crc (value, block.data(), static_cast<size_t> (got));
        done += static_cast<uint64_t> (got);
    }
    piece.crc = ~value;
    piece.read = true;
}

std::vector<Piece> splitIntoPieces (uint64_t count, int maxThreads)
{
    // 100 MiB with maxThreads 4 allows 6 pieces by length, so 4 of 25 MiB result. A count of 0
    // still gives one empty piece, so pieces.size() - 1 below cannot wrap.
    const auto byLength = std::max<uint64_t> (1, count / minPiece);
    const auto n = static_cast<size_t> (std::min<uint64_t> (byLength, static_cast<uint64_t> (std::max (1, maxThreads))));
    std::vector<Piece> pieces (n);
    const uint64_t each = count / n;
    for (size_t i = 0; i < n; ++i)
    {
        pieces[i].offset = each * i;
        pieces[i].length = i + 1 == n ? count - each * i : each;
    }
    return pieces;
}
} // namespace

bool crc32OfFile (const juce::File& file, uint64_t count, uint32_t& crc, int maxThreads)
{
    std::string why;
    const auto in = openRegularFile (file, why);
    return in && crc32OfFile (in.get(), count, crc, maxThreads);
}

bool crc32OfFile (int fd, uint64_t count, uint32_t& crc, int maxThreads)
{
    auto pieces = splitIntoPieces (count, maxThreads);
    std::vector<std::thread> helpers;
    helpers.reserve (pieces.size() - 1);
    for (size_t i = 1; i < pieces.size(); ++i)
    {
        try
        {
            // The thread would copy a plain argument; std::ref makes the result land in pieces,
            // which must not be resized while helpers run.
            helpers.emplace_back (sumPiece, fd, std::ref (pieces[i]));
        }
        catch (const std::system_error&)
        {
            sumPiece (fd, pieces[i]); // no thread to be had: this one does it
        }
    }
    sumPiece (fd, pieces[0]);
    for (auto& helper : helpers)
        helper.join();

    uint32_t value = 0;
    for (const auto& piece : pieces)
    {
        // On failure the caller's crc stays untouched.
        if (! piece.read)
            return false;
        value = combine_crc32 (value, piece.crc, piece.length);
    }
    crc = value;
    return true;
}

int packageCheckThreads() noexcept
{
    // hardware_concurrency may give 0 when the count is unknown; the clamp turns that into 1.
    return static_cast<int> (std::clamp (std::thread::hardware_concurrency(), 1u, 4u));
}
} // namespace qvl::package
