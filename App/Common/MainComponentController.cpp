// The controller firmware transfer: one output report, one answer, section
// by section, then the completion poll.

#include "Common/MainComponent.h"

#include "Base/BuildConfig.h"
#include "Common/BuildVariant.h"
#include "Base/Diagnostics.h"
#include "Common/Package/PackageLocation.h"
#include "Common/Package/Reports.h"

#include <cstdio>
#include <cstring>

namespace pkg = qvl::package;

// The report going out, what it is for the diagnostic lines, and the
// controller's answer to it. Only the update thread uses it; the report keeps
// its contents from one report to the next.
struct MainComponent::ControllerExchange
{
    pkg::Report report {};
    char sent[64] = "start report";
    unsigned char answer[2] {};

    uint8_t code() const { return answer[0]; }
    uint8_t percent() const { return answer[1]; }
};

int MainComponent::updateController()
{
    ControllerExchange exchange;

    setControllerProgress (0.0);
    if (m_totalSize == 0)
    {
        setErrorNo (ERROR_NO_DATA, "the controller package holds no data to write");
        return RESULT_FAILURE;
    }
    if (! sendStartReport (exchange))
        return RESULT_FAILURE;
    m_controllerWrite = CONTROLLER_WRITING;

    const bool written = writeSections (exchange);
    requestReceiveProgress();
    // Also after a failed section: the controller is left in a known state,
    // and a failure stays one whatever the poll says.
    const bool finished = pollForCompletion (exchange);

    const bool done = written && finished && ! m_quitting;
    m_controllerWrite = done ? CONTROLLER_DONE : CONTROLLER_FAILED;
    return done ? RESULT_SUCCESS : RESULT_FAILURE;
}

bool MainComponent::sendAndWait (ControllerExchange& exchange, int timeoutMs)
{
    const auto seen = m_hidCtrl->eventCount();
    if (! m_hidCtrl->setData (exchange.report.data(), (unsigned int) exchange.report.size()))
        qvl::diagnostic ("the controller did not take the %s", exchange.sent);
    // An answer that comes within microseconds is taken without this thread
    // going to sleep and being woken again; the wait below then finds the
    // event already signalled.
    m_hidCtrl->awaitEventBriefly (seen);
    const int limitMs = qvl::variant::answerLimitMs (timeoutMs);
    if (! waitWithin (m_responseEvent, limitMs))
    {
        setErrorNo (ERROR_TIMEOUT, "no answer from the controller to the %s within %d ms", exchange.sent, limitMs);
        return false;
    }
    // Code and percent at once: a later report cannot change them while they
    // are looked at.
    takeAnswer (exchange.answer);
    return true;
}

bool MainComponent::sendStartReport (ControllerExchange& exchange)
{
    pkg::buildStartReport (exchange.report, m_updateVersion, m_totalSize, m_ucomCode, m_ucomWrite, m_ucomSize, m_ucomCrc);
    if (! sendAndWait (exchange, qvl::config::controllerAnswerTimeoutMs))
        return false;
    if (! pkg::isStartAccepted (exchange.code()))
    {
        setErrorNo (ERROR_START_REFUSED, "the controller refused the start report (answer 0x%02X)", exchange.code());
        return false;
    }
    return true;
}

bool MainComponent::writeSections (ControllerExchange& exchange)
{
    const auto package = pkg::packageFile (packagesUsable() ? qvl::config::controllerPackageName : "");
    // One buffer for every section, released before the poll.
    std::vector<uint8_t> data;
    for (int i = 0; i < pkg::sectionCount; ++i)
    {
        if (! readSection (package, i, data))
            return false;
        if (m_ucomWrite[i] == 1 && ! writeSection (exchange, i, data))
            return false;
    }
    return true;
}

bool MainComponent::readSection (const juce::File& package, int index, std::vector<uint8_t>& data)
{
    // Every section is read and verified against the CRC found at start-up:
    // bytes that changed or went missing since are never sent.
    std::string why;
    const auto read = pkg::readSectionData (package, m_ucomSize, index, m_ucomCrc[index], data, &why);
    if (read == pkg::PackageRead::ok)
        return true;
    if (read == pkg::PackageRead::noMemory)
        setErrorNo (ERROR_NO_MEMORY, "no memory for section %d of the controller package", index + 1);
    else
        setErrorNo (ERROR_PACKAGE_OPEN, "section %d of the controller package %s cannot be read or has changed: %s", index + 1,
                    package.getFullPathName().toRawUTF8(), why.c_str());
    return false;
}

bool MainComponent::writeSection (ControllerExchange& exchange, int index, const std::vector<uint8_t>& data)
{
    pkg::buildSectionStartReport (exchange.report, index);
    std::snprintf (exchange.sent, sizeof (exchange.sent), "start report of section %d", index + 1);
    if (! sendAndWait (exchange, qvl::config::controllerAnswerTimeoutMs))
        return false;
    if (! pkg::isSectionStartAccepted (exchange.code()))
        return true; // passed over, without an error
    return writeSectionData (exchange, index, data);
}

bool MainComponent::writeSectionData (ControllerExchange& exchange, int index, const std::vector<uint8_t>& data)
{
    const uint32_t chunks = pkg::chunkCount ((uint32_t) data.size());
    for (uint32_t k = 0; k < chunks; ++k)
    {
        setControllerProgress (m_controllerPercent / 100.0);
        pkg::buildSectionDataReport (exchange.report, index, data, k);
        std::snprintf (exchange.sent, sizeof (exchange.sent), "data report %u of %u of section %d", k + 1, chunks, index + 1);
        if (! sendAndWait (exchange, qvl::config::controllerDataAnswerTimeoutMs))
            return false;
        if (! pkg::isDataAnswerAccepted (exchange.code(), k + 1 == chunks))
        {
            setErrorNo (ERROR_BAD_RESPONSE, "unexpected answer 0x%02X to the %s", exchange.code(), exchange.sent);
            return false;
        }
        m_controllerPercent = exchange.percent();
    }
    return true;
}

bool MainComponent::pollForCompletion (ControllerExchange& exchange)
{
    pkg::buildPollReport (exchange.report);
    std::snprintf (exchange.sent, sizeof (exchange.sent), "completion poll");
    // A controller that answers "busy" for ever must not keep the updating
    // screen for ever: the poll has the same bound as the display side.
    const auto pollEnd = juce::Time::getMillisecondCounterHiRes() + qvl::variant::scaledMs (qvl::config::controllerPollLimitMs);
    while (! m_quitting)
    {
        if (juce::Time::getMillisecondCounterHiRes() > pollEnd)
        {
            setErrorNo (ERROR_TIMEOUT, "the controller was still busy after %d ms of completion polls",
                        qvl::variant::scaledMs (qvl::config::controllerPollLimitMs));
            return false;
        }
        if (! sendAndWait (exchange, qvl::config::controllerAnswerTimeoutMs))
            return false;
        const auto answer = pkg::classifyPollAnswer (exchange.code());
        if (answer == pkg::PollAnswer::bad)
        {
            setErrorNo (ERROR_BAD_RESPONSE, "unexpected answer 0x%02X to the %s", exchange.code(), exchange.sent);
            return false;
        }
        setControllerProgress (pkg::progressOfPercent (exchange.percent()));
        pause (qvl::config::controllerPollPauseMs);
        if (answer == pkg::PollAnswer::done)
            return true;
    }
    return true;
}
