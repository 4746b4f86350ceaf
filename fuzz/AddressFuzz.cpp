// Dotted quads and port texts on any bytes: the numeric host reader, the
// splitter of the local-address finder and the port reader. Host names are
// never looked up (numeric only), and no socket is made.

#include "FuzzSupport.h"

#include "Common/Network/ncommon.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte: which port lookups are allowed (service names come from
    // the local services file only).
    const auto nflag = static_cast<uint16_t> (data[0] & 1);
    const std::string text (reinterpret_cast<const char*> (data + 1), size - 1);
    const char* const c = text.c_str();

    if (host_record* host = gethostpoop (c, 1, 0))
    {
        in_addr expected {};
        const bool quad = inet_aton (c, &expected) != 0;
        QVL_FUZZ_EXPECT (host->addr[0].s_addr == (quad ? expected.s_addr : 0));
        QVL_FUZZ_EXPECT (std::memchr (host->addr_text[0], '\0', sizeof (host->addr_text[0])) != nullptr);
        QVL_FUZZ_EXPECT (std::memchr (host->name, '\0', sizeof (host->name)) != nullptr);
        std::free (host);
    }

    char* parts[4] = {};
    if (decode_ip_address (c, parts) == 0)
    {
        // Each part is a piece of the text between dots, without the dots.
        for (auto* part : parts)
        {
            QVL_FUZZ_EXPECT (part != nullptr && std::strchr (part, '.') == nullptr);
            QVL_FUZZ_EXPECT (std::strstr (c, part) != nullptr);
        }
        free_decoded_adr (parts);
    }

    port_record record {};
    const uint16_t port = getportpoop (&record, c, 0, nflag);
    if (port != 0)
    {
        QVL_FUZZ_EXPECT (record.number == port);
        QVL_FUZZ_EXPECT (std::to_string (port) == record.number_text);
    }
    QVL_FUZZ_EXPECT (std::memchr (record.name, '\0', sizeof (record.name)) != nullptr);
    return 0;
}
