/*
 * Plays the controller's side of an update: it takes the host's reports one at a time, checks them
 * against the protocol and works out the answer to each. handle() numbers the datagram, passes its
 * report to the handler for its first byte, and lets the configured faults change or withhold the
 * answer. The handlers move the phase from idle to started, in and out of inSection for each
 * section, then to polling and back to idle. Breaches are recorded as violations rather than
 * ending the run, so one run can collect several.
 */
#include "ControllerProtocol.h"

#include <algorithm>
#include <cstdio>

namespace qvl::sim
{
// CRC-16 with polynomial 0x1021, start value 0, highest bit first and no final inversion. For the
// single byte 0x01 the register starts as 0x0100, reaches 0x8000 after seven shifts, and the
// eighth gives 0x1021. No data gives 0.
uint16_t crc16 (const uint8_t* data, size_t length)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
    {
        crc = static_cast<uint16_t> (crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t> ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

namespace
{
// Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit an
// int.
uint32_t readLe32 (const uint8_t* p)
{
    return static_cast<uint32_t> (p[0]) | static_cast<uint32_t> (p[1]) << 8 | static_cast<uint32_t> (p[2]) << 16
           | static_cast<uint32_t> (p[3]) << 24;
}

// The arguments are long, so a pattern may hold up to three conversions such as %ld or %lX and no
// other kinds. Text beyond 255 characters is cut.
std::string format (const char* pattern, long a = 0, long b = 0, long c = 0)
{
    char text[256];
    std::snprintf (text, sizeof (text), pattern, a, b, c);
    return text;
}
} // namespace

ControllerProtocol::ControllerProtocol (Faults faults) : m_faults (std::move (faults))
{
}

void ControllerProtocol::reset()
{
    // A re-plugged controller starts over; what it received so far is kept
    // for the record, and so are the findings.
    m_phase = Phase::idle;
    // Cleared so the first report after the re-plug is not taken as sent too early. The report
    // number is not reset, so faults set for a number do not strike again.
    m_answerPending = false;
    m_current = 0;
    m_chunk = 0;
    m_currentData.clear();
}

void ControllerProtocol::violation (const std::string& text)
{
    m_violations.push_back (format ("report %ld: ", m_reportNumber) + text);
}

void ControllerProtocol::note (const std::string& text)
{
    m_notes.push_back (format ("report %ld: ", m_reportNumber) + text);
}

std::vector<uint8_t> ControllerProtocol::answer (uint8_t responseCode, uint8_t percent) const
{
    std::vector<uint8_t> report (answerSize, 0);
    report[0] = responseCode;
    report[1] = percent;
    return report;
}

bool ControllerProtocol::allZero (const uint8_t* report, size_t from, size_t to) const
{
    return std::all_of (report + from, report + to, [] (uint8_t b) { return b == 0; });
}

// Works with indices from 0, not section numbers: with sections 1 and 3 marked, a search from
// index 1 returns 2. It returns -1 when none is left.
int ControllerProtocol::nextMarkedSection (int fromIndex) const
{
    for (int i = fromIndex; i < sectionCount; ++i)
        if (m_start.sections[static_cast<size_t> (i)].write)
            return i;
    return -1;
}

uint8_t ControllerProtocol::dataPercent() const
{
    // Nothing to write counts as complete, which also avoids a division by zero.
    if (m_bytesToWrite == 0)
        return 100;
    // Rounds down: 500 of 1500 bytes give 33. The cap matters when a section is sent twice, since
    // its bytes are counted again.
    return static_cast<uint8_t> (std::min<uint64_t> (100, m_bytesWritten * 100 / m_bytesToWrite));
}

ControllerProtocol::Action ControllerProtocol::handle (const std::vector<uint8_t>& datagram)
{
    ++m_reportNumber;
    Action action;

    if (m_answerPending)
        violation ("sent before the answer to the previous report");

    // What a kernel would refuse.
    if (datagram.size() < 2)
    {
        violation (format ("a datagram of %ld bytes", static_cast<long> (datagram.size())));
        return action;
    }
    if (datagram[0] != 0)
        violation (format ("report ID %ld instead of 0", datagram[0]));
    if (datagram.size() != reportSize + 1)
        violation (format ("a datagram of %ld bytes instead of 1025", static_cast<long> (datagram.size())));

    // The ID byte is dropped and the rest is fitted to the full report size, so the handlers can
    // read every byte of it. A datagram of 1000 bytes gives 999 and 25 zeros.
    std::array<uint8_t, reportSize> report {};
    std::copy_n (datagram.begin() + 1, std::min (datagram.size() - 1, reportSize), report.begin());

    // Decided before the handlers run, so the report that triggers the detach leaves the phase
    // unchanged.
    if (m_faults.detachAt == m_reportNumber)
    {
        action.detach = true;
        return action;
    }

    uint8_t percent = 0;
    uint8_t responseCode = code::unexpected;
    switch (report[0])
    {
        case code::updateStart: responseCode = onStart (report.data()); break;
        case code::sectionStart: responseCode = onSectionStart (report.data()); break;
        case code::sectionData: responseCode = onSectionData (report.data(), percent); break;
        case code::statusPoll: responseCode = onPoll (report.data(), percent); break;
        default: violation (format ("unknown command 0x%02lX", report[0])); break;
    }

    // The handler has already run, so its changes to the phase stand although the host hears
    // nothing.
    if (m_faults.silentAt.count (m_reportNumber) != 0)
        return action;

    if (auto forced = m_faults.answerCode.find (m_reportNumber); forced != m_faults.answerCode.end())
    {
        responseCode = forced->second;
        // Refusing a section start makes the host pass the section over.
        if (report[0] == code::sectionStart && responseCode != code::next && m_phase == Phase::inSection)
        {
            // Undoes what onSectionStart() set up, but m_nextIndex already points past this
            // section, so the next marked one is in order.
            m_phase = Phase::started;
            m_current = 0;
            m_currentData.clear();
        }
    }

    action.answer = true;
    action.report = answer (responseCode, percent);
    action.delayMs = m_faults.delayAllMs;
    if (auto delay = m_faults.delayAt.find (m_reportNumber); delay != m_faults.delayAt.end())
        action.delayMs = delay->second;
    m_answerPending = true;
    return action;
}

uint8_t ControllerProtocol::onStart (const uint8_t* report)
{
    if (m_phase != Phase::idle)
        violation ("a start report in the middle of an update");

    StartInfo info;
    if (report[1] != 0 || report[5] != 0)
        violation ("start report bytes 1 and 5 must be 0");
    for (int i = 2; i <= 4; ++i)
        if (report[i] > 0x0F)
            violation (format ("start report byte %ld holds 0x%02lX, more than one 4-bit group", i, report[i]));
    // Three 4-bit groups, highest first: bytes 1, 2, 3 give 0x123.
    info.version = (report[2] & 0x0F) << 8 | (report[3] & 0x0F) << 4 | (report[4] & 0x0F);
    info.totalSize = readLe32 (report + 6);

    // 64 bits wide, so adding up the 32-bit sizes cannot wrap.
    uint64_t sum = 0;
    for (int i = 0; i < sectionCount; ++i)
    {
        // Entries are 11 bytes each from byte 10, so section 3 starts at byte 32. The top bit of
        // the first byte marks the section for writing: 0x83 is section 3, marked.
        const uint8_t* entry = report + 10 + 11 * i;
        auto& section = info.sections[static_cast<size_t> (i)];
        section.number = entry[0] & 0x7F;
        section.write = (entry[0] & 0x80) != 0;
        if (section.number != i + 1)
            violation (format ("section entry %ld is numbered %ld", i + 1, section.number));
        for (int d = 1; d <= 4; ++d)
            if (entry[d] > 0x0F)
                violation (format ("section entry %ld: code digit %ld is 0x%02lX", i + 1, d, entry[d]));
        section.code = static_cast<uint16_t> ((entry[1] & 0x0F) << 12 | (entry[2] & 0x0F) << 8
                                              | (entry[3] & 0x0F) << 4 | (entry[4] & 0x0F));
        section.size = readLe32 (entry + 5);
        section.crc = static_cast<uint16_t> (entry[9] | entry[10] << 8);
        sum += section.size;
    }
    if (! allZero (report, 131, reportSize))
        violation ("start report bytes 131 to 1023 must be 0");
    // The total counts every section's data, and bytes after the last one.
    if (info.totalSize == 0 || info.totalSize < sum)
        violation (format ("total size %ld is less than the %ld bytes of the sections (or 0)", info.totalSize,
                           static_cast<long> (sum)));

    // Returns before the state below changes, so a refused start leaves the phase and the earlier
    // start data as they were.
    if (m_faults.refuseStart)
    {
        note ("start refused");
        return code::refused;
    }

    m_start = info;
    m_haveStart = true;
    ++m_startsAccepted;
    m_finished = false;
    m_phase = Phase::started;
    m_nextIndex = 0;
    m_current = 0;
    m_pollsAnswered = 0;
    m_completed.clear();
    m_bytesWritten = 0;
    m_bytesToWrite = 0;
    for (const auto& section : info.sections)
        if (section.write)
            m_bytesToWrite += section.size;
    return code::startOk;
}

uint8_t ControllerProtocol::onSectionStart (const uint8_t* report)
{
    const int number = report[1];
    if (! allZero (report, 2, reportSize))
        violation ("section start report bytes 2 to 1023 must be 0");

    if (m_phase == Phase::idle || m_phase == Phase::polling)
    {
        violation (format ("section start %ld outside the section phase", number));
        return code::unexpected;
    }
    if (m_phase == Phase::inSection)
        violation (format ("section %ld started before section %ld was complete", number, m_current));

    if (number < 1 || number > sectionCount)
    {
        violation (format ("section number %ld", number));
        return code::unexpected;
    }

    const auto& entry = m_start.sections[static_cast<size_t> (number - 1)];
    // Becomes -1 when no marked section is left, which the message shows as next due 0.
    const int expected = nextMarkedSection (m_nextIndex);
    if (! entry.write)
        violation (format ("section %ld is not marked for writing", number));
    else if (number - 1 != expected)
        violation (format ("section %ld started out of order (next due: %ld)", number, expected + 1));

    m_current = number;
    m_chunk = 0;
    m_currentData.clear();
    m_phase = Phase::inSection;
    m_nextIndex = number; // the following sections may come next

    // The checksum is then taken over no bytes, so the entry must hold 0 as its CRC.
    if (entry.size == 0)
        finishSection(); // an empty section gets no data report
    return code::next;
}

uint8_t ControllerProtocol::onSectionData (const uint8_t* report, uint8_t& percent)
{
    const int number = report[1];
    if (m_phase != Phase::inSection)
    {
        violation (format ("data for section %ld without a section start", number));
        return code::unexpected;
    }
    if (number != m_current)
        violation (format ("data report numbered %ld inside section %ld", number, m_current));

    const auto& entry = m_start.sections[static_cast<size_t> (m_current - 1)];
    // Rounded up, so one byte more than a full chunk needs a second report.
    const size_t chunks = (entry.size + chunkSize - 1) / chunkSize;
    // Stops surplus reports here, which keeps offset below entry.size in the subtraction that
    // follows.
    if (m_chunk >= chunks)
    {
        violation (format ("data report %ld of section %ld, which needs only %ld", static_cast<long> (m_chunk + 1),
                           m_current, static_cast<long> (chunks)));
        return code::unexpected;
    }

    const size_t offset = m_chunk * chunkSize;
    const size_t count = std::min<size_t> (chunkSize, entry.size - offset);
    m_currentData.insert (m_currentData.end(), report + 2, report + 2 + count);
    m_bytesWritten += count;
    ++m_chunk;

    const bool last = m_chunk == chunks;
    if (last && ! std::all_of (report + 2 + count, report + reportSize, [] (uint8_t b) { return b == 0xFF; }))
        violation (format ("last data report of section %ld is not padded with 0xFF", m_current));

    percent = dataPercent();
    if (! last)
        return code::next;

    finishSection();
    return code::sectionEnd;
}

void ControllerProtocol::finishSection()
{
    const auto& entry = m_start.sections[static_cast<size_t> (m_current - 1)];
    const auto crc = crc16 (m_currentData.data(), m_currentData.size());
    // A mismatch is only recorded: the section still counts as completed and the host gets the
    // normal answer.
    if (crc != entry.crc)
        violation (format ("section %ld: CRC-16 0x%04lX of the data, 0x%04lX in its entry", m_current, crc, entry.crc));

    m_completed[m_current] = std::move (m_currentData);
    m_currentData.clear();
    m_current = 0;
    m_phase = Phase::started;
}

uint8_t ControllerProtocol::onPoll (const uint8_t* report, uint8_t& percent)
{
    if (! allZero (report, 1, reportSize))
        violation ("status poll bytes 1 to 1023 must be 0");

    if (m_phase == Phase::idle)
    {
        violation ("status poll without a start");
        return code::unexpected;
    }

    if (m_phase != Phase::polling)
    {
        // The host polls early after a failure of its own; not a fault of the
        // report, but worth knowing.
        if (m_phase == Phase::inSection)
            note (format ("poll while section %ld was incomplete", m_current));
        else if (const int missing = nextMarkedSection (m_nextIndex); missing >= 0)
            note (format ("poll before section %ld was written", missing + 1));
        // The first poll ends the section phase: from here a section start or data report gets the
        // unexpected code until a new start is accepted.
        m_phase = Phase::polling;
    }

    // Each poll uses up one entry: with 10 and 60 configured, the first two polls answer busy and
    // the third answers done with 100.
    if (m_pollsAnswered < m_faults.busyPercents.size())
    {
        percent = static_cast<uint8_t> (m_faults.busyPercents[m_pollsAnswered++]);
        return code::busy;
    }

    percent = 100;
    m_finished = true;
    // Idle again, so a new start is in order and a further poll is a violation.
    m_phase = Phase::idle;
    return code::done;
}
} // namespace qvl::sim
