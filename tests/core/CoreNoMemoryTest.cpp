// Error 1: a section's buffer cannot be had at transfer time.

#include "CoreTestSupport.h"

#include "Common/Package/Crc.h"
#include "PackageBuilder.h"

#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

using namespace qvl::coretest;

namespace
{
// The process's address space in bytes, from /proc/self/status (unused
// where the sanitizers' allocators make the test skip).
[[maybe_unused]] uint64_t addressSpaceInUse()
{
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("VmSize:", 0) == 0)
            return std::stoull (line.substr (7)) * 1024;
    return 0;
}

class NoMemoryTest : public CoreTest
{
};
} // namespace

// The sanitizers' allocators cannot run under an address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVL_SANITIZER_ALLOCATOR 1
#endif
#endif

TEST_F (NoMemoryTest, ASectionWithoutBufferIsError1AndThePollStillRuns)
{
#if defined(QVL_SANITIZER_ALLOCATOR)
    GTEST_SKIP() << "the sanitizer's allocator cannot run under an address-space limit";
#else
    writePackages (smallLayout()); // the display package
    // A sound package whose first section, to be written, is 512 MiB of
    // zeros: a sparse file, checked at start-up like any other.
    constexpr uint32_t size = 512u * 1024 * 1024;
    qvl::package::ControllerRecipe recipe;
    for (auto& section : recipe.sections)
        section.writeFlag = 'N';
    recipe.sections[0].writeFlag = 'Y';
    auto bytes = qvl::package::buildControllerPackage (recipe); // section 0 empty
    for (int i = 0; i < 4; ++i)
        bytes[68 + i] = (uint8_t) (size >> (8 * i));
    qvl::package::Crc16 crc;
    const std::vector<uint8_t> zeros (1 << 20, 0);
    for (uint32_t done = 0; done < size; done += (uint32_t) zeros.size())
        crc.update (zeros.data(), zeros.size());
    const uint16_t sum = crc.finish();
    bytes[72] = (uint8_t) sum;
    bytes[73] = (uint8_t) (sum >> 8);

    const int fd = ::open (controllerPackagePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::pwrite (fd, bytes.data(), 72, 0), 72);
    ASSERT_EQ (::pwrite (fd, bytes.data() + 72, bytes.size() - 72, 72 + (off_t) size), (ssize_t) (bytes.size() - 72));
    ::close (fd);

    ASSERT_TRUE (startSimulator ({}));
    createUpdater();
    ASSERT_EQ (m_updater->getDeviceType(), 1);

    // From here on the process cannot take 512 MiB more.
    rlimit saved {};
    ASSERT_EQ (::getrlimit (RLIMIT_AS, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = addressSpaceInUse() + 256u * 1024 * 1024;
    ASSERT_EQ (::setrlimit (RLIMIT_AS, &limited), 0);
    runUpdate();
    ::setrlimit (RLIMIT_AS, &saved);

    EXPECT_EQ (m_updater->getStatus(), MainComponent::STATUS_ERROR);
    EXPECT_EQ (m_updater->getErrorNo(), 1);
    // The start report, no section, then the poll.
    EXPECT_EQ (reportCommands(), (std::vector<int> { 0xF0, 0xF2 }));
    destroyUpdater();
    EXPECT_EQ (stopSimulator(), 0) << simulatorOutput();
#endif
}
