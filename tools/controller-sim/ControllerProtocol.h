#pragma once
// The controller's side of the firmware transfer: takes each output report
// the host sends, checks it against what the controller expects at that
// point, keeps the section data it receives and says how to answer. Written
// from the device's point of view, apart from the updater's own code, so the
// two check each other.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qvl::sim
{
// CRC-16 with polynomial 0x1021, initial value 0, no reflection, no final XOR.
uint16_t crc16 (const uint8_t* data, size_t length);

inline constexpr int sectionCount = 11;
inline constexpr size_t reportSize = 1024;
inline constexpr size_t chunkSize = 1022;
inline constexpr size_t answerSize = 64;

namespace code
{
inline constexpr uint8_t updateStart = 0xF0, sectionStart = 0xF1, statusPoll = 0xF2, sectionData = 0xF3;
inline constexpr uint8_t startOk = 0xF8, next = 0xF9, sectionEnd = 0xFE, sectionEnd2 = 0xFB, busy = 0xF7,
                         done = 0xFC;
// What this controller answers to a start it refuses and to a report it
// cannot place; neither is a code the host accepts anywhere.
inline constexpr uint8_t refused = 0xF4, unexpected = 0xFF;
} // namespace code

struct SectionEntry
{
    int number = 0; // 1 to 11
    bool write = false;
    uint16_t code = 0;
    uint32_t size = 0;
    uint16_t crc = 0;
};

struct StartInfo
{
    int version = 0; // the 12-bit value carried in three 4-bit groups
    uint32_t totalSize = 0;
    std::array<SectionEntry, sectionCount> sections {};
};

// Faults to inject, by report number (the first report the host sends is 1).
struct Faults
{
    bool refuseStart = false;
    std::map<int, uint8_t> answerCode; // answer report N with this code
    std::set<int> silentAt;            // no answer to report N
    std::map<int, int> delayAt;        // answer report N after this many ms
    int delayAllMs = 0;                // every answer after this many ms
    int detachAt = 0;                  // unplug on report N, without an answer
    std::vector<int> busyPercents;     // the first polls answer busy with these
};

class ControllerProtocol
{
public:
    struct Action
    {
        bool answer = false;
        std::vector<uint8_t> report; // the input report, answerSize bytes
        int delayMs = 0;
        bool detach = false;
    };

    explicit ControllerProtocol (Faults faults = {});

    Faults& faults() { return m_faults; }

    // One datagram from the host (report ID byte first).
    Action handle (const std::vector<uint8_t>& datagram);
    // The answer to the last report has gone out (it may have been delayed).
    void answerSent() { m_answerPending = false; }
    // The device was unplugged and plugged in again: a fresh controller.
    void reset();

    int reportsReceived() const { return m_reportNumber; }
    const std::vector<std::string>& violations() const { return m_violations; }
    const std::vector<std::string>& notes() const { return m_notes; }
    bool started() const { return m_haveStart; }
    // How many start reports were accepted; a new one begins a new record.
    int startsAccepted() const { return m_startsAccepted; }
    const StartInfo& startInfo() const { return m_start; }
    bool finished() const { return m_finished; }

    // Sections whose data arrived completely, by number, and their data.
    const std::map<int, std::vector<uint8_t>>& completedSections() const { return m_completed; }
    // The section still being received (number 0 when none) and its data.
    int currentSection() const { return m_current; }
    const std::vector<uint8_t>& currentData() const { return m_currentData; }

private:
    enum class Phase { idle, started, inSection, polling };

    void violation (const std::string& text);
    void note (const std::string& text);
    std::vector<uint8_t> answer (uint8_t code, uint8_t percent) const;
    uint8_t dataPercent() const;

    uint8_t onStart (const uint8_t* report);
    uint8_t onSectionStart (const uint8_t* report);
    uint8_t onSectionData (const uint8_t* report, uint8_t& percent);
    uint8_t onPoll (const uint8_t* report, uint8_t& percent);
    void finishSection();
    int nextMarkedSection (int fromIndex) const;
    bool allZero (const uint8_t* report, size_t from, size_t to) const;

    Faults m_faults;
    Phase m_phase = Phase::idle;
    int m_reportNumber = 0;
    bool m_answerPending = false;
    bool m_haveStart = false;
    int m_startsAccepted = 0;
    bool m_finished = false;
    StartInfo m_start;
    int m_nextIndex = 0;  // index of the first section that may start next
    int m_current = 0;    // section number being received, 0 when none
    size_t m_chunk = 0;   // data reports received for it
    std::vector<uint8_t> m_currentData;
    uint64_t m_bytesToWrite = 0;
    uint64_t m_bytesWritten = 0;
    size_t m_pollsAnswered = 0;
    std::map<int, std::vector<uint8_t>> m_completed;
    std::vector<std::string> m_violations;
    std::vector<std::string> m_notes;
};
} // namespace qvl::sim
