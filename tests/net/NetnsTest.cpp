// The local-address finder and the name lookups, inside a network namespace
// of the test's own (run through with-own-network-and-hosts): the only links
// are the ones the test adds, there is no default route, and nothing leaves
// the machine.

#include "NetTestSupport.h"
#include "support/Cases.h"

#include "Common/Network/ncommon.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

using namespace nettest;

namespace
{
// Refuses to touch a namespace that is not a fresh one of our own: only the
// loopback interface may exist before the test adds its links.
class PrivateNamespace : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        skipReason = notAFreshNamespace ("tests/net/with-own-network-and-hosts");
        if (skipReason.empty() && ! run ("ip link set lo up"))
            skipReason = "cannot configure the namespace (ip link set lo up failed)";
    }

    void SetUp() override
    {
        if (! skipReason.empty())
            GTEST_SKIP() << skipReason;
    }

    // A veth pair whose host end v0 carries `address`.
    void addLink (const std::string& address)
    {
        if (! run (vethPairCommand ("v0", "v1")))
            GTEST_SKIP() << "cannot create a veth pair in the namespace";
        links.keep ("v0");
        ASSERT_TRUE (run (addressCommand ("v0", address)));
    }

    MadeLinks links;
    static inline std::string skipReason;
};

struct LinkCase
{
    const char* name;
    const char* local;   // address/prefix on v0
    const char* peer;
    int parts;
    int result;
    const char* found;
};

class GetMyIp : public PrivateNamespace, public testing::WithParamInterface<LinkCase>
{
};

TEST_P (GetMyIp, FindsTheAddressOnThePeersNetwork)
{
    const LinkCase& c = GetParam();
    addLink (c.local);
    if (IsSkipped() || HasFatalFailure())
        return;
    char out[16] = "untouched";
    EXPECT_EQ (get_my_ip (out, c.peer, c.parts), c.result);
    EXPECT_STREQ (out, c.found);
}

INSTANTIATE_TEST_SUITE_P (
    Links, GetMyIp,
    testing::Values (LinkCase { "same_subnet", "192.168.110.7/24", "192.168.110.1", 3, 0, "192.168.110.7" },
                     LinkCase { "other_subnet", "192.168.111.7/24", "192.168.110.1", 3, -1, "untouched" },
                     LinkCase { "link_local", "169.254.3.4/16", "169.254.10.10", 2, 0, "169.254.3.4" },
                     LinkCase { "link_local_not_display_subnet", "169.254.3.4/16", "192.168.110.1", 3, -1,
                                "untouched" }),
    qvl::test::caseName);

TEST_F (PrivateNamespace, SecondAddressOfALinkIsFound)
{
    addLink ("192.168.111.7/24");
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE (run ("ip addr add 192.168.110.9/24 dev v0"));
    char out[16] = {};
    EXPECT_EQ (get_my_ip (out, "192.168.110.1", 3), 0);
    EXPECT_STREQ (out, "192.168.110.9");
}

// Names that the hosts file does not hold go to the name service, which the
// namespace cannot reach: the lookup fails and the record has no address.
TEST_F (PrivateNamespace, UnresolvableNameGivesARecordWithoutAddress)
{
    std::ifstream nss ("/etc/nsswitch.conf");
    std::string line;
    while (std::getline (nss, line))
        if (line.rfind ("hosts:", 0) == 0 && line.find ("resolve") != std::string::npos)
            GTEST_SKIP() << "the name service is reached through a local daemon, not the network";
    if (FILE* f = fopen ("/var/run/nscd/socket", "r"))
    {
        fclose (f);
        GTEST_SKIP() << "a name-service cache daemon would answer outside the namespace";
    }
    SinkCapture sink;
    host_record* record = gethostpoop ("qvl-display-unit.invalid", 0, 0);
    ASSERT_NE (record, nullptr);
    EXPECT_EQ (record->addr[0].s_addr, 0u);
    EXPECT_STREQ (record->name, "(UNKNOWN)");
    EXPECT_TRUE (sink.contains ("forward host lookup failed")) << sink.all();
    free (record);
}

TEST_F (PrivateNamespace, HostsFileNameResolves)
{
    host_record* record = gethostpoop ("localhost", 0, 0);
    ASSERT_NE (record, nullptr);
    EXPECT_STREQ (record->addr_text[0], "127.0.0.1");
    EXPECT_STREQ (record->name, "localhost");
    free (record);
}

// With the verbose option a dotted quad gets its name from a reverse lookup,
// checked forward again.
TEST_F (PrivateNamespace, VerboseLookupNamesADottedQuad)
{
    SinkCapture sink;
    host_record* record = gethostpoop ("127.0.0.1", 0, 1);
    ASSERT_NE (record, nullptr);
    EXPECT_STREQ (record->addr_text[0], "127.0.0.1");
    EXPECT_STREQ (record->name, "localhost");
    EXPECT_FALSE (sink.contains ("mismatch")) << sink.all();
    free (record);
}
} // namespace
