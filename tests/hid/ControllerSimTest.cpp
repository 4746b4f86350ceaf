// The controller simulator: its device-side protocol checks on scripted
// report sequences, and the program itself driven through the real
// controller link over the simulated bus.

#include "HidTestSupport.h"
#include "support/Cases.h"
#include "support/ChildProcess.h"
#include "support/MessageLoop.h"
#include "support/TempDir.h"

#include "Base/BuildConfig.h"
#include "ControllerProtocol.h"
#include "SimBus.h"
#include "SimOptions.h"
#include "Linux/HidUtil/SimHidServices.h"

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

using namespace qvl::sim;
using namespace qvl::test;

namespace
{
// What one test section puts into the start report and the data reports. Its number is not stored:
// it is the position in the Package plus one.
struct Section
{
    bool write = false;
    // Sent as four separate hex digits, one per byte.
    uint16_t code = 0;
    std::vector<uint8_t> data;
    int crcOffset = 0; // added to the CRC in the start report
};
using Package = std::array<Section, sectionCount>;
using Seq = std::vector<std::vector<uint8_t>>;

// A repeatable pattern in which each byte rises by 13. That alone would repeat after 256 bytes;
// the i / 251 term shifts it, so with seed 1 byte 0 is 1 and byte 256 is 2. Chunks that were
// swapped or repeated therefore show up when the kept data is compared.
std::vector<uint8_t> bytes (size_t length, uint8_t seed)
{
    std::vector<uint8_t> data (length);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t> (seed + i * 13 + i / 251);
    return data;
}

// Lowest byte first: the sample package's total of 4099 (0x1003) becomes 03 10 00 00.
void putLe32 (uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t> (v >> (8 * i));
}

// Reports as the host sends them: report ID 0 and 1024 bytes.
std::vector<uint8_t> frame (const std::array<uint8_t, reportSize>& report)
{
    // The extra leading byte moves everything by one: byte n of a report is byte n + 1 of the
    // datagram. That is why the tests that damage a finished datagram write to s[1 + n].
    std::vector<uint8_t> datagram (reportSize + 1, 0);
    std::copy (report.begin(), report.end(), datagram.begin() + 1);
    return datagram;
}

// Builds a start report that agrees with the package, whatever its sections hold; the one
// deviation a package can ask for is crcOffset. Bytes 2 to 4 hold the version, 6 to 9 the total
// size, and the section table follows from byte 10. Everything else stays zero.
std::vector<uint8_t> startReport (const Package& package, int version)
{
    std::array<uint8_t, reportSize> r {};
    r[0] = 0xF0;
    // One 4-bit group per byte, highest first: 0x66 is sent as 00 06 06. Bits above the twelfth
    // are dropped.
    r[2] = static_cast<uint8_t> ((version >> 8) & 0xF);
    r[3] = static_cast<uint8_t> ((version >> 4) & 0xF);
    r[4] = static_cast<uint8_t> (version & 0xF);
    uint32_t total = 0;
    for (int i = 0; i < sectionCount; ++i)
    {
        const auto& s = package[static_cast<size_t> (i)];
        // Entries are 11 bytes each, so entry 5 (i = 4) begins at byte 54 of the report.
        uint8_t* e = r.data() + 10 + 11 * i;
        // Numbers count from 1 and the top bit marks the section for writing: a written section 3
        // gives 0x83, an unwritten section 2 gives 0x02.
        e[0] = static_cast<uint8_t> ((i + 1) | (s.write ? 0x80 : 0));
        // The code is split like the version, but into four groups: 0x0A1F becomes 00 0A 01 0F.
        e[1] = static_cast<uint8_t> (s.code >> 12 & 0xF);
        e[2] = static_cast<uint8_t> (s.code >> 8 & 0xF);
        e[3] = static_cast<uint8_t> (s.code >> 4 & 0xF);
        e[4] = static_cast<uint8_t> (s.code & 0xF);
        putLe32 (e + 5, static_cast<uint32_t> (s.data.size()));
        // The size and CRC describe the section's data even when it is not marked for writing. The
        // sum is cut to 16 bits, so an offset of 1 on 0xFFFF would wrap to 0. An empty section has
        // a CRC of 0.
        const auto crc = static_cast<uint16_t> (crc16 (s.data.data(), s.data.size()) + s.crcOffset);
        e[9] = static_cast<uint8_t> (crc);
        e[10] = static_cast<uint8_t> (crc >> 8);
        // Unwritten sections count too: the sample package adds up to 2044 + 10 + 2045 + 0 = 4099.
        total += static_cast<uint32_t> (s.data.size());
    }
    putLe32 (r.data() + 6, total);
    return frame (r);
}

std::vector<uint8_t> sectionStartReport (int number)
{
    std::array<uint8_t, reportSize> r {};
    r[0] = 0xF1;
    r[1] = static_cast<uint8_t> (number);
    return frame (r);
}

// Cuts the data into chunks of chunkSize, each behind a command byte and the section number. Empty
// data gives an empty list, so callers must not index the result without knowing the size. The
// 2045 bytes of sample section 3 give chunks of 1022, 1022 and 1.
std::vector<std::vector<uint8_t>> dataReports (int number, const std::vector<uint8_t>& data, uint8_t pad = 0xFF)
{
    std::vector<std::vector<uint8_t>> reports;
    for (size_t offset = 0; offset < data.size(); offset += chunkSize)
    {
        std::array<uint8_t, reportSize> r {};
        // The fill has to come first: the command, number and chunk then overwrite the front, and
        // what a short last chunk leaves over keeps the padding value.
        r.fill (pad);
        r[0] = 0xF3;
        r[1] = static_cast<uint8_t> (number);
        const auto count = std::min (chunkSize, data.size() - offset);
        std::copy_n (data.begin() + static_cast<long> (offset), count, r.begin() + 2);
        reports.push_back (frame (r));
    }
    return reports;
}

// A poll carries nothing but its command byte; the device answers it with busy or done.
std::vector<uint8_t> pollReport()
{
    std::array<uint8_t, reportSize> r {};
    r[0] = 0xF2;
    return frame (r);
}

// The sequence a sound host sends for a package.
std::vector<std::vector<uint8_t>> soundSequence (const Package& package)
{
    // For the sample package this makes ten datagrams: the start, a section start with two data
    // reports, one with three, a section start without data, and the poll. The tests below index
    // into that order.
    std::vector<std::vector<uint8_t>> sequence { startReport (package, 0x66) };
    for (int i = 0; i < sectionCount; ++i)
    {
        const auto& s = package[static_cast<size_t> (i)];
        // The skipped section still has its entry in the start report, and the next one keeps its
        // own number: after section 1 comes section 3.
        if (! s.write)
            continue;
        sequence.push_back (sectionStartReport (i + 1));
        for (auto& r : dataReports (i + 1, s.data))
            sequence.push_back (r);
    }
    sequence.push_back (pollReport());
    return sequence;
}

// The sizes sit on the edges of the chunking: an exact multiple, one byte more, and nothing at
// all. Sections not set here keep the defaults, unmarked and empty. Several tests rely on section
// 2 being unmarked and on section 1 needing two data reports.
Package samplePackage()
{
    Package p;
    p[0] = { true, 0x0A1F, bytes (2044, 1) };  // two full reports
    p[1] = { false, 0x1234, bytes (10, 2) };   // not written
    p[2] = { true, 0xBEEF, bytes (2045, 3) };  // three reports, the last with one byte
    p[3] = { true, 0x0001, {} };               // empty: a start and no data
    return p;
}

// Feeds the whole sequence; answers go out at once unless told otherwise.
std::vector<ControllerProtocol::Action> feed (ControllerProtocol& device, const std::vector<std::vector<uint8_t>>& sequence,
                                              bool answer = true)
{
    // One action is kept per datagram, so actions[n] belongs to report n + 1 in the device's own
    // count, which the fault settings use.
    std::vector<ControllerProtocol::Action> actions;
    for (const auto& datagram : sequence)
    {
        actions.push_back (device.handle (datagram));
        // Tells the device that its answer is out. Without this call the next report would count
        // as sent before the answer, which is a violation.
        if (answer)
            device.answerSent();
    }
    return actions;
}

// Puts the violations into one text, so that a single find can search all of them and a failing
// test can print them.
std::string joined (const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}
} // namespace

TEST (ControllerProtocolTest, Crc16CheckValue)
{
    // These nine digits are the customary check input for CRC algorithms, and 0x31C3 is the known
    // result of the XMODEM variant. The empty input matters as well, because a section without
    // data is sent with its CRC.
    const std::string check = "123456789";
    EXPECT_EQ (crc16 (reinterpret_cast<const uint8_t*> (check.data()), check.size()), 0x31C3);
    EXPECT_EQ (crc16 (nullptr, 0), 0);
}

TEST (ControllerProtocolTest, SoundTransferIsAnsweredCheckedAndKept)
{
    const auto package = samplePackage();
    ControllerProtocol device;
    const auto actions = feed (device, soundSequence (package));

    // A report without an answer would show as -1, which no answer byte can equal.
    std::vector<int> codes;
    for (const auto& a : actions)
        codes.push_back (a.answer ? a.report[0] : -1);
    // Sections 1 and 3 each end with 0xFE, on the data report that completes them, and the data
    // reports before it get 0xF9. Section 4 is empty, so its start is answered with 0xF9 and no
    // 0xFE follows. The poll ends the list with 0xFC.
    const std::vector<int> expected { 0xF8, 0xF9, 0xF9, 0xFE, 0xF9, 0xF9, 0xF9, 0xFE, 0xF9, 0xFC };
    EXPECT_EQ (codes, expected);
    EXPECT_TRUE (device.violations().empty()) << joined (device.violations());
    EXPECT_TRUE (device.finished());
    EXPECT_EQ (device.startInfo().version, 0x66);
    EXPECT_EQ (device.startInfo().sections[0].code, 0x0A1F);

    // Progress grows over the data answers and ends at 100.
    EXPECT_LT (actions[2].report[1], actions[3].report[1]);
    // Index 7 is the last data report of section 3 and of the whole package, so the progress is
    // full before the poll is sent.
    EXPECT_EQ (actions[7].report[1], 100);
    EXPECT_EQ (actions.back().report.size(), answerSize);

    // Keyed by section number, not by position. The empty section 4 has an entry of its own, while
    // the unmarked section 2 has none, which makes three.
    const auto& kept = device.completedSections();
    ASSERT_EQ (kept.size(), 3u);
    EXPECT_EQ (kept.at (1), package[0].data);
    EXPECT_EQ (kept.at (3), package[2].data);
    EXPECT_TRUE (kept.at (4).empty());
}

TEST (ControllerProtocolTest, BusyPollsCarryTheirPercentagesThenDone)
{
    Package package;
    ControllerProtocol device;
    // Each poll uses up one entry; once the list is spent, the next poll is answered as done with
    // 100 percent.
    device.faults().busyPercents = { 10, 55 };
    const auto actions = feed (device, { startReport (package, 1), pollReport(), pollReport(), pollReport() });
    EXPECT_EQ (actions[1].report[0], 0xF7);
    EXPECT_EQ (actions[1].report[1], 10);
    EXPECT_EQ (actions[2].report[1], 55);
    EXPECT_EQ (actions[3].report[0], 0xFC);
    EXPECT_EQ (actions[3].report[1], 100);
    // Only the start's total of 0 is wrong here.
    ASSERT_EQ (device.violations().size(), 1u);
    EXPECT_NE (device.violations()[0].find ("total size"), std::string::npos);
}

// One way for a host to break the protocol. The sequence is a function, so the reports are built
// when the case runs and not when the tests are registered.
struct ViolationCase
{
    const char* name;
    std::function<std::vector<std::vector<uint8_t>>()> sequence;
    // A part of the message, not all of it.
    const char* expected;
};

class ControllerViolationTest : public ::testing::TestWithParam<ViolationCase>
{
};

TEST_P (ControllerViolationTest, IsReported)
{
    ControllerProtocol device;
    feed (device, GetParam().sequence());
    // The text has to appear among the violations; others beside it do not fail the case. A
    // sequence can therefore stop as soon as it has shown its point, without finishing the
    // transfer.
    EXPECT_NE (joined (device.violations()).find (GetParam().expected), std::string::npos) << joined (device.violations());
}

// Most cases begin with the sound reports of the sample package and change one thing, by leaving a
// report out, adding one or overwriting a byte. A new case needs a unique name, because caseName
// makes the test's name from it.
INSTANTIATE_TEST_SUITE_P (
    Reports, ControllerViolationTest,
    ::testing::Values (
        ViolationCase { "padding", [] {
                           // Zeros replace the padding of section 3. Its first two reports are
                           // full and have no padding; the third holds one data byte, so the wrong
                           // filler shows there.
                           auto p = samplePackage();
                           return Seq { startReport (p, 1), sectionStartReport (1), dataReports (1, p[0].data)[0],
                                                sectionStartReport (3), dataReports (3, p[2].data, 0)[0],
                                                dataReports (3, p[2].data, 0)[1], dataReports (3, p[2].data, 0)[2] };
                       },
                       "not padded with 0xFF" },
        ViolationCase { "crc", [] {
                           // The data is sent unchanged and the announced CRC is one too high, so
                           // the two can no longer agree.
                           auto p = samplePackage();
                           p[0].crcOffset = 1;
                           return soundSequence (p);
                       },
                       "CRC-16" },
        ViolationCase { "unmarkedSection", [] {
                           // The sample leaves section 2 unmarked, so starting it contradicts the
                           // start report.
                           auto p = samplePackage();
                           return Seq { startReport (p, 1), sectionStartReport (2) };
                       },
                       "not marked for writing" },
        ViolationCase { "outOfOrder", [] {
                           // Section 1 is marked and still to be written when section 3 is
                           // started.
                           auto p = samplePackage();
                           return Seq { startReport (p, 1), sectionStartReport (3) };
                       },
                       "out of order" },
        ViolationCase { "sectionBeforePreviousEnds", [] {
                           // Section 1 needs two data reports and gets one before section 3
                           // begins.
                           auto p = samplePackage();
                           return Seq { startReport (p, 1), sectionStartReport (1), dataReports (1, p[0].data)[0],
                                                sectionStartReport (3) };
                       },
                       "before section 1 was complete" },
        ViolationCase { "dataAfterTheSectionEnded", [] {
                           // Positions 0 to 3 hold the start, the start of section 1 and its two
                           // data reports. Inserting at 4 repeats the last chunk after the section
                           // is complete and before section 3 starts.
                           auto p = samplePackage();
                           auto s = soundSequence (p);
                           s.insert (s.begin() + 4, dataReports (1, p[0].data)[1]);
                           return s;
                       },
                       "data for section 1 without a section start" },
        ViolationCase { "dataWithoutStart", [] {
                           auto p = samplePackage();
                           return Seq { startReport (p, 1), dataReports (1, p[0].data)[0] };
                       },
                       "without a section start" },
        ViolationCase { "shortDatagram", [] {
                           // Leaves 1024 bytes: the report ID and a report that is one byte short.
                           auto s = startReport (samplePackage(), 1);
                           s.pop_back();
                           return Seq { s };
                       },
                       "instead of 1025" },
        ViolationCase { "reportId", [] {
                           auto s = startReport (samplePackage(), 1);
                           s[0] = 1;
                           return Seq { s };
                       },
                       "report ID 1" },
        ViolationCase { "tinyDatagram", [] { return Seq { std::vector<uint8_t> { 0 } }; }, "a datagram of 1 bytes" },
        ViolationCase { "startTail", [] {
                           // Byte 500 of the report lies behind the section table, where zeros are
                           // expected.
                           auto s = startReport (samplePackage(), 1);
                           s[1 + 500] = 1;
                           return Seq { s };
                       },
                       "131 to 1023" },
        ViolationCase { "entryNumber", [] {
                           // The fifth entry begins at datagram byte 1 + 10 + 44 = 55. It is given
                           // the number 9 with the write mark, while its place in the table calls
                           // for 5.
                           auto s = startReport (samplePackage(), 1);
                           s[1 + 10 + 11 * 4] = 9 | 0x80;
                           return Seq { s };
                       },
                       "entry 5 is numbered 9" },
        ViolationCase { "versionGroup", [] {
                           // Byte 3 of the report holds the middle digit of the version; 0x66 puts
                           // two digits where one belongs.
                           auto s = startReport (samplePackage(), 1);
                           s[1 + 3] = 0x66;
                           return Seq { s };
                       },
                       "more than one 4-bit group" },
        ViolationCase { "pollBeforeStart", [] { return Seq { pollReport() }; }, "status poll without a start" },
        ViolationCase { "unknownCommand", [] {
                           std::array<uint8_t, reportSize> r {};
                           r[0] = 0x42;
                           return Seq { frame (r) };
                       },
                       "unknown command 0x42" }),
    caseName);

TEST (ControllerProtocolTest, AReportBeforeTheAnswerIsAViolation)
{
    // Calls handle directly instead of feed, because feed confirms each answer and would hide the
    // case.
    ControllerProtocol device;
    device.handle (startReport (samplePackage(), 1)); // answer still pending
    device.handle (sectionStartReport (1));
    EXPECT_NE (joined (device.violations()).find ("before the answer"), std::string::npos);
}

TEST (ControllerProtocolTest, FaultsChangeTheAnswers)
{
    const auto p = samplePackage();
    {
        // The refusal is a fault of the device, so it must not be held against the host, whose
        // report was sound.
        ControllerProtocol device;
        device.faults().refuseStart = true;
        const auto a = device.handle (startReport (p, 1));
        EXPECT_EQ (a.report[0], code::refused);
        EXPECT_TRUE (device.violations().empty());
    }
    {
        // The keys are report numbers counted from 1, so the setting for report 2 shows in
        // actions[1] and the one for report 6 in actions[5]. Each of the four faults hits a
        // different report, which keeps their effects apart.
        Faults faults;
        faults.answerCode[2] = 0x00;  // refuse the first section start
        faults.silentAt.insert (4);   // the data report of section 3 gets nothing
        faults.delayAt[5] = 250;
        faults.detachAt = 6;
        ControllerProtocol device (faults);
        const auto actions = feed (device, { startReport (p, 1), sectionStartReport (1), sectionStartReport (3),
                                             dataReports (3, p[2].data)[0], dataReports (3, p[2].data)[1],
                                             dataReports (3, p[2].data)[2] });
        EXPECT_EQ (actions[1].report[0], 0x00);
        EXPECT_FALSE (actions[3].answer);
        EXPECT_EQ (actions[4].delayMs, 250);
        EXPECT_TRUE (actions[5].detach);
        EXPECT_FALSE (actions[5].answer);
        // A section refused by the controller may be passed over.
        EXPECT_TRUE (device.violations().empty()) << joined (device.violations());
    }
}

TEST (ControllerSimOptionsTest, CommandLineAndControlCommands)
{
    // Mixes the two ways to give a value, as the next argument and behind an equals sign. The
    // device numbers are read as hex without a prefix: 15 means 0x15.
    const char* argv[] = { "sim", "--bus", "/tmp/x", "--version", "0x0110", "--device", "1209:15:0100",
                           "--answer", "3:F9", "--busy=5,6", "--no-controller", "--timeout", "9" };
    std::string error;
    auto options = parseOptions (static_cast<int> (std::size (argv)), const_cast<char**> (argv), error);
    ASSERT_TRUE (options) << error;
    EXPECT_EQ (options->busPath, "/tmp/x");
    EXPECT_EQ (options->version, 0x0110);
    // No option sets the vendor here, so the configured default has to remain.
    EXPECT_EQ (options->vendorId, qvl::config::controllerVendorId);
    ASSERT_EQ (options->devices.size(), 1u);
    EXPECT_EQ (options->devices[0].productId, 0x15);
    EXPECT_EQ (options->faults.answerCode.at (3), 0xF9);
    EXPECT_EQ (options->faults.busyPercents, (std::vector<int> { 5, 6 }));
    EXPECT_FALSE (options->controllerPresent);
    EXPECT_EQ (options->timeoutSeconds, 9);

    // In turn: a report number that is no number, an unknown option, and an option whose value is
    // missing.
    for (auto bad : { std::vector<const char*> { "sim", "--bus", "/b", "--answer", "x:F9" },
                      std::vector<const char*> { "sim", "--bus", "/b", "--frobnicate", "1" },
                      std::vector<const char*> { "sim", "--bus" } })
        EXPECT_FALSE (parseOptions (static_cast<int> (bad.size()), const_cast<char**> (bad.data()), error));

    // The trailing carriage return must not spoil the last field, and leading zeros make no
    // difference: 0015 is the same product as 15 above.
    auto attach = parseControlCommand ("attach 1209:0015:0100\r", error);
    ASSERT_TRUE (attach);
    EXPECT_EQ (attach->kind, ControlCommand::Kind::attach);
    ASSERT_TRUE (attach->device);
    EXPECT_EQ (attach->device->productId, 0x15);
    // The control channel takes the same faults as the command line. Here a space separates the
    // report number from the code; a later test sends the pair with a colon.
    auto answer = parseControlCommand ("answer 4 FE", error);
    ASSERT_TRUE (answer);
    Faults faults;
    EXPECT_TRUE (applyFault (*answer, faults));
    EXPECT_EQ (faults.answerCode.at (4), 0xFE);
    // An empty line, a word in place of a number and a negative number are refused.
    EXPECT_FALSE (parseControlCommand ("", error));
    EXPECT_FALSE (parseControlCommand ("silent soon", error));
    EXPECT_FALSE (parseControlCommand ("detach -1", error));

    // Devices this user may not open.
    const char* deniedArgv[] = { "sim", "--bus", "/b", "--access-denied", "--device", "1209:14:0100:denied" };
    options = parseOptions (static_cast<int> (std::size (deniedArgv)), const_cast<char**> (deniedArgv), error);
    ASSERT_TRUE (options) << error;
    EXPECT_TRUE (options->controllerDenied);
    ASSERT_EQ (options->devices.size(), 1u);
    EXPECT_TRUE (options->devices[0].accessDenied);
    EXPECT_FALSE (parseDeviceSpec ("1209:14:0100:maybe"));
    auto denied = parseControlCommand ("attach denied", error);
    ASSERT_TRUE (denied);
    EXPECT_TRUE (denied->accessDenied);
    EXPECT_FALSE (denied->device);
    denied = parseControlCommand ("attach 1209:0014:0100:denied", error);
    ASSERT_TRUE (denied && denied->device);
    EXPECT_TRUE (denied->device->accessDenied);
    // The numbers are written as four hex digits with leading zeros. The access field is there
    // because access is denied; the bench test below expects a message without it.
    EXPECT_EQ (attachMessage (2, 0x1209, 0x14, 0x100, true), "attach id=2 vendor=0x1209 product=0x0014 version=0x0100 access=denied");
}

// The bus socket takes the place of a stale socket left by an earlier run,
// but never of another kind of file.
TEST (SimBusListen, ReplacesOnlyAStaleSocket)
{
    TempDir dir;
    std::string reason;

    // An ordinary file stands at the bus path. It must survive the refusal, so its content is read
    // back and not just the return value checked.
    const auto notes = dir.file ("notes");
    std::ofstream (notes) << "keep";
    EXPECT_EQ (listenOnBus (notes, 1, reason), -1);
    EXPECT_NE (reason.find ("not a socket"), std::string::npos) << reason;
    std::string kept;
    std::ifstream (notes) >> kept;
    EXPECT_EQ (kept, "keep");

    const auto bus = dir.file ("bus");
    const int earlier = listenOnBus (bus, 1, reason);
    ASSERT_GE (earlier, 0) << reason;
    ::close (earlier); // its socket file stays behind
    // Closing a Unix socket does not remove its file, and binding to an existing path fails. This
    // second call succeeds only if the leftover is cleared first.
    const int fd = listenOnBus (bus, 1, reason);
    EXPECT_GE (fd, 0) << reason;
    ::close (fd);

    // An empty path is refused, and so is one that is too long: a Unix socket address on Linux has
    // room for 108 bytes, and the name alone takes 200 here.
    EXPECT_EQ (listenOnBus ("", 1, reason), -1);
    EXPECT_EQ (listenOnBus (dir.file (std::string (200, 'x')), 1, reason), -1);
}

// --- The program, over the bus, through the real controller link ---------

namespace
{
using SimProcess = ControllerSimProcess;

// Looks every 10 ms and counts the sleeps rather than the clock, so the real wait can be somewhat
// longer than timeoutMs. The file is checked at least once, even with a timeout of 0.
bool waitForFile (const std::string& path, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 10)
    {
        struct stat st {};
        if (::stat (path.c_str(), &st) == 0)
            return true;
        ::usleep (10000);
    }
    return false;
}

void command (const std::string& fifo, const std::string& line)
{
    // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody has it open for
    // reading, so a missing simulator fails the test instead of hanging it. The ASSERT leaves this
    // helper and not the calling test.
    const int fd = ::open (fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE (fd, 0);
    // The line break ends the command for the reader.
    const std::string text = line + "\n";
    EXPECT_EQ (::write (fd, text.data(), text.size()), static_cast<ssize_t> (text.size()));
    ::close (fd);
}

std::vector<uint8_t> readFile (const std::string& path)
{
    // A file that cannot be opened reads as empty, so a test that cares whether the file exists
    // has to ask for that separately.
    std::ifstream in (path, std::ios::binary);
    return std::vector<uint8_t> (std::istreambuf_iterator<char> (in), {});
}

// The simulator program, with its bus, control channel and record folder in
// a directory of the test's own.
class SimProgramFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        busPath = dir.file ("bus");
        fifo = dir.file ("control");
        record = dir.file ("record");
        ::setenv ("QVL_SIM_HID_BUS", busPath.c_str(), 1);
    }
    // The variable belongs to the whole test process; left set, it would hand this test's bus path
    // to the tests that run after it.
    void TearDown() override { ::unsetenv ("QVL_SIM_HID_BUS"); }

    // Members are destroyed in reverse order, so sim goes before dir. Keep the folder declared
    // first, so that it outlives the process object that works in it.
    TempDir dir;
    std::string busPath, fifo, record;
    SimProcess sim;
};

class SimProgramTest : public WithLink<SimProgramFiles>
{
protected:
    // Starts the simulator with args, waits for its bus and opens the link.
    ::testing::AssertionResult startSimAndLink (const std::vector<std::string>& args)
    {
        // The order matters: the socket file shows that the simulator has set up its bus, and the
        // link is opened after that.
        if (! sim.start (args))
            return ::testing::AssertionFailure() << "the simulator did not start";
        if (! waitForFile (busPath, 5000))
            return ::testing::AssertionFailure() << "the simulator made no bus at " << busPath;
        // The result tells whether the link opened, not whether a controller was found: it is
        // returned unchanged even if the wait below runs out. The tests therefore check the state
        // themselves.
        auto opened = openLink();
        // The match may come through the message loop after the link has
        // started: wait for it (bounded) before the tests look at the state.
        if (opened)
            pumpUntil ([&] { return ctrl.getState() != HidCtrl::stateAbsent; }, 5000);
        return opened;
    }

    // Sends one report and waits for its answer; the answer's code or -1.
    int exchange (const std::vector<uint8_t>& datagram, int timeoutMs = 5000)
    {
        // The link takes the 1024 report bytes without the leading report ID.
        std::vector<unsigned char> report (datagram.begin() + 1, datagram.end());
        // Read before sending, so that an answer counts as new however early it arrives.
        const int before = handler.inputs;
        // Taken as it arrives: a removal right behind it clears the mirror.
        int answer = -1;
        // Set before the report goes out. The test for a negative value keeps the first answer if
        // more than one arrives.
        handler.onInput = [&] {
            if (answer < 0)
                answer = ctrl.getData()[0];
        };
        const bool sent = ctrl.setData (report.data(), static_cast<unsigned int> (report.size()));
        if (sent)
            pumpUntil ([&] { return handler.inputs > before; }, timeoutMs);
        // The handler outlives this call, but the callback refers to the local variable answer, so
        // it must be removed before returning.
        handler.onInput = nullptr;
        return answer;
    }
};
} // namespace

TEST_F (SimProgramTest, TransferIsRecordedAndControlCommandsPlugAndUnplug)
{
    // The single busy percentage makes the first poll come back as busy, so the transfer needs one
    // poll more than the sound sequence contains.
    ASSERT_TRUE (startSimAndLink ({ "--bus", busPath, "--version", "0x0110", "--record", record, "--control", fifo,
                                    "--busy", "40", "--timeout", "60" }));
    ASSERT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    // The version's hex digits are read as a decimal number: 0x0110 gives 110.
    EXPECT_EQ (ctrl.getVersion(), 110);

    const auto package = samplePackage();
    std::vector<int> codes;
    for (const auto& datagram : soundSequence (package))
        codes.push_back (exchange (datagram));
    codes.push_back (exchange (pollReport()));
    // The same answers as in the protocol test up to the poll, then 0xF7 for the busy poll and
    // 0xFC for the extra one.
    const std::vector<int> expected { 0xF8, 0xF9, 0xF9, 0xFE, 0xF9, 0xF9, 0xF9, 0xFE, 0xF9, 0xF7, 0xFC };
    EXPECT_EQ (codes, expected);

    EXPECT_EQ (readFile (record + "/section-01.bin"), package[0].data);
    EXPECT_EQ (readFile (record + "/section-03.bin"), package[2].data);
    EXPECT_TRUE (readFile (record + "/section-04.bin").empty());
    // Section 2 was announced but not marked for writing, so nothing may be recorded for it.
    EXPECT_FALSE (std::filesystem::exists (record + "/section-02.bin"));

    // Each command's effect is awaited before the next is sent, so the removal is seen on its own
    // before the controller comes back with the same version.
    command (fifo, "detach");
    ASSERT_TRUE (pumpUntil ([&] { return handler.removals == 1; }, 5000));
    command (fifo, "attach");
    ASSERT_TRUE (pumpUntil ([&] { return handler.matchings == 1; }, 5000));
    EXPECT_EQ (ctrl.getVersion(), 110);

    command (fifo, "quit");
    EXPECT_EQ (sim.wait (10000), 0);
}

TEST_F (SimProgramTest, ABadReportMakesItExitNonZero)
{
    ASSERT_TRUE (startSimAndLink ({ "--bus", busPath, "--control", fifo, "--timeout", "60" }));
    ASSERT_EQ (ctrl.getState(), HidCtrl::stateAttached);
    // The poll comes without a start. The host still gets an answer, and the violation shows in
    // the exit status of 1 after the quit.
    EXPECT_EQ (exchange (pollReport()), code::unexpected);

    command (fifo, "quit");
    EXPECT_EQ (sim.wait (10000), 1);
}

TEST_F (SimProgramTest, FaultsFromTheCommandLineAndTheControlChannel)
{
    // Reports are counted from 1 over the whole run, and a refused start counts as well. So the
    // silent report is the section start, and the removal comes with the second data report.
    ASSERT_TRUE (startSimAndLink ({ "--bus", busPath, "--control", fifo, "--refuse-start", "--silent", "3",
                                    "--detach-at", "5", "--timeout", "60" }));
    const auto package = samplePackage();
    EXPECT_EQ (exchange (startReport (package, 1)), code::refused);                  // report 1

    command (fifo, "refuse-start off");
    command (fifo, "answer 4:FB");
    // The commands are read between reports; give the simulator a moment.
    pumpFor (200);
    EXPECT_EQ (exchange (startReport (package, 1)), 0xF8);                           // report 2
    // Silence is what is expected here, so the wait is kept short; it always runs to its end.
    EXPECT_EQ (exchange (sectionStartReport (1), 300), -1);                          // report 3: silent
    const auto chunks = dataReports (1, package[0].data);
    EXPECT_EQ (exchange (chunks[0]), 0xFB);                                          // report 4: forced
    const int before = handler.removals;
    // Sent without exchange, because this report brings no answer: the sign to wait for is the
    // removal.
    std::vector<unsigned char> last (chunks[1].begin() + 1, chunks[1].end());
    EXPECT_TRUE (ctrl.setData (last.data(), 1024));                                  // report 5: detach
    ASSERT_TRUE (pumpUntil ([&] { return handler.removals > before; }, 5000));
    EXPECT_EQ (ctrl.getState(), HidCtrl::stateAbsent);

    command (fifo, "quit");
    // The faults were the simulator's own doing and the host kept to the protocol, so the exit
    // status is 0.
    EXPECT_EQ (sim.wait (10000), 0);
}

TEST_F (SimProgramTest, DelayedAnswersAndOneReportPerAnswer)
{
    // The ten bytes keep the announced total above 0. A total of 0 is itself a violation, and the
    // run that waits for its answers could then not exit with 0.
    Package package;
    package[5] = { false, 0x0005, bytes (10, 5) }; // nothing to write: start and poll only

    for (bool early : { false, true })
    {
        SCOPED_TRACE (early ? "report before the answer" : "waits for each answer");
        ASSERT_TRUE (startSimAndLink ({ "--bus", busPath, "--delay", "300", "--exit-when-done", "--timeout", "60" }));
        // On a busy machine the device may miss the first list and arrive as
        // a hotplug right after.
        ASSERT_TRUE (pumpUntil ([&] { return ctrl.getState() != HidCtrl::stateAbsent; }, 10000));
        if (early)
        {
            // Two reports back to back: both are answered, the second counts
            // against the host.
            const int before = handler.inputs;
            // setData is called directly, since exchange would wait for the first answer before
            // sending the second report. The 300 ms delay keeps that answer pending when the poll
            // arrives.
            for (const auto& datagram : { startReport (package, 1), pollReport() })
            {
                std::vector<unsigned char> report (datagram.begin() + 1, datagram.end());
                ASSERT_TRUE (ctrl.setData (report.data(), 1024));
            }
            EXPECT_TRUE (pumpUntil ([&] { return handler.inputs == before + 2; }, 20000));
        }
        else
        {
            EXPECT_EQ (exchange (startReport (package, 1)), 0xF8);
            // The simulator exits right after this answer: it still arrives.
            EXPECT_EQ (exchange (pollReport()), 0xFC);
        }
        // Closes the link before the next pass opens it again for a new simulator.
        ctrl.finalize();
        // The early report is a violation and gives 1, the patient run gives 0. The bus file is
        // removed afterwards, so that the next pass does not take a leftover for the new
        // simulator's bus.
        EXPECT_EQ (sim.wait (10000), early ? 1 : 0);
        ::unlink (busPath.c_str());
    }
}

// --- A bench of controllers --------------------------------------------------

TEST (ControllerSimOptionsTest, ABenchOfControllersWithTheirIdentities)
{
    struct Case
    {
        const char* text;
        bool valid;
        const char* serial;
        const char* path;
        const char* net;
        int version; // -1: the simulator's own
        bool denied;
    };
    // An empty text is valid and describes a controller without any identity, but a key without a
    // value is not. The long net name has 17 characters, and Linux allows 15 for an interface. In
    // the invalid rows the columns after the flag are not looked at.
    const Case cases[] = {
        { "serial=QK-A,path=1-2,net=veth-a", true, "QK-A", "1-2", "veth-a", -1, false },
        { "path=1-2.3", true, "", "1-2.3", "", -1, false },
        { "", true, "", "", "", -1, false },
        { "version=0x0105,denied,serial=X", true, "X", "", "", 0x105, true },
        { "serial=", false, "", "", "", -1, false },
        { "serial=A B", false, "", "", "", -1, false },
        { "colour=red", false, "", "", "", -1, false },
        { "net=a-name-of-sixteen", false, "", "", "", -1, false },
        { "version=zz", false, "", "", "", -1, false },
        { "serial", false, "", "", "", -1, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto option = parseControllerOption (c.text);
        ASSERT_EQ (option.has_value(), c.valid);
        if (! option)
            continue;
        EXPECT_EQ (option->identity.serial, c.serial);
        EXPECT_EQ (option->identity.path, c.path);
        EXPECT_EQ (option->identity.net, c.net);
        // An absent version is mapped to -1 so that both cases fit into one column.
        EXPECT_EQ (option->version ? *option->version : -1, c.version);
        EXPECT_EQ (option->accessDenied, c.denied);
    }

    // In the second form the first equals sign ends the option's name and the next one belongs to
    // the value.
    const char* argv[] = { "sim", "--bus", "/b", "--controller", "serial=A,path=1-1", "--controller=path=1-2" };
    std::string error;
    auto options = parseOptions (static_cast<int> (std::size (argv)), const_cast<char**> (argv), error);
    ASSERT_TRUE (options) << error;
    ASSERT_EQ (options->controllers.size(), 2u);
    EXPECT_EQ (options->controllers[1].identity.path, "1-2");
    // An empty item between two commas is an error, although a wholly empty text is accepted.
    const char* bad[] = { "sim", "--bus", "/b", "--controller", "serial=A,,path=1" };
    EXPECT_FALSE (parseOptions (static_cast<int> (std::size (bad)), const_cast<char**> (bad), error));

    auto attach = parseControlCommand ("attach serial=C,path=1-3", error);
    ASSERT_TRUE (attach && attach->controller);
    EXPECT_EQ (attach->controller->identity.serial, "C");
    EXPECT_FALSE (parseControlCommand ("attach serial=", error));

    // The identity fields follow the version in a fixed order, and a controller that may be opened
    // gets no access field.
    EXPECT_EQ (attachMessage (3, 0x1209, 0x14, 0x102, false, { "QK-A", "1-2", "veth-a" }),
               "attach id=3 vendor=0x1209 product=0x0014 version=0x0102 serial=QK-A path=1-2 net=veth-a");
}

TEST_F (SimProgramFiles, EachControllerOfABenchKeepsItsOwnProtocolAndCount)
{
    // The simulator's output goes to a file because its closing report counts are checked at the
    // end.
    const auto output = dir.file ("sim.out");
    // The last option has an empty value and adds a third controller that has no identity.
    ASSERT_TRUE (sim.start ({ "--bus", busPath, "--record", record, "--control", fifo, "--timeout", "60",
                              "--controller", "serial=QK-A,path=1-1,net=veth-a", "--controller", "serial=QK-B,path=1-2",
                              "--controller=" },
                            output));
    ASSERT_TRUE (waitForFile (busPath, 5000));

    // This test talks to the device services directly instead of through the link, because it has
    // to see all three controllers and pick one of them.
    qvl::hid::SimHidServices services (busPath);
    services.buildDeviceList();
    const auto devices = services.deviceList();
    ASSERT_EQ (devices.size(), 3u);
    // Serial, path and network interface, in the order of the command line; what was not given has
    // to come back empty.
    const std::vector<std::array<std::string, 3>> expected { { "QK-A", "1-1", "veth-a" }, { "QK-B", "1-2", "" }, { "", "", "" } };
    for (size_t i = 0; i < devices.size(); ++i)
    {
        EXPECT_EQ (services.serialNumber (devices[i]), expected[i][0]);
        EXPECT_EQ (services.usbPath (devices[i]), expected[i][1]);
        EXPECT_EQ (services.networkInterface (devices[i]), expected[i][2]);
    }

    // The second one starts a transfer; the others hear nothing.
    ASSERT_TRUE (services.openDevice (devices[1]));
    // The callback has no captures and gets this object through its context pointer.
    struct Answers
    {
        int count = 0;
        uint8_t first = 0; // of the last one
    } answers;
    services.registerInputReportCallback (
        devices[1],
        [] (void* context, int, void*, int, uint32_t, const uint8_t* report, long length) {
            auto& got = *static_cast<Answers*> (context);
            ++got.count;
            // An empty report has no first byte to read, so it is stored as 0.
            got.first = length > 0 ? report[0] : 0;
        },
        &answers);
    services.scheduleDevice (devices[1]);
    const auto start = startReport (samplePackage(), 1);
    // Skips the report ID and sends the 1024 bytes behind it.
    ASSERT_EQ (services.setReport (devices[1], start.data() + 1, start.size() - 1), qvl::hid::resultSuccess);
    ASSERT_TRUE (pumpUntil ([&] { return answers.count == 1; }, 5000));
    EXPECT_EQ (answers.first, code::startOk);
    // The second controller plugged in later has a state of its own too.
    command (fifo, "attach serial=QK-C,path=1-4");
    command (fifo, "quit");
    // A start without the rest of the transfer is not a violation, so the status is still 0.
    // Waiting for the exit also makes sure the output is complete before it is read.
    EXPECT_EQ (sim.wait (10000), 0);

    std::ifstream in (output);
    const std::string text ((std::istreambuf_iterator<char> (in)), {});
    // Each controller has a line of its own, numbered in the order of attaching, with the identity
    // fields it was given. The one that got the start report counts 1 and the others 0, including
    // the one attached last, and the total is 1.
    EXPECT_NE (text.find ("device 1 (serial QK-A, path 1-1, net veth-a): 0 reports"), std::string::npos) << text;
    EXPECT_NE (text.find ("device 2 (serial QK-B, path 1-2): 1 reports"), std::string::npos) << text;
    EXPECT_NE (text.find ("device 3: 0 reports"), std::string::npos) << text;
    EXPECT_NE (text.find ("device 4 (serial QK-C, path 1-4): 0 reports"), std::string::npos) << text;
    EXPECT_NE (text.find ("controller-sim: 1 reports"), std::string::npos) << text;
    // On a bench each controller records into a folder of its own, while the single controller
    // above wrote straight into the record folder.
    EXPECT_TRUE (std::filesystem::is_directory (record + "/device-2"));
}
