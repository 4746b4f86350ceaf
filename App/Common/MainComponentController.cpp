// The controller firmware transfer: one output report, one answer, section
// by section, then the completion poll.

#include "Common/MainComponent.h"

#include "Common/BuildConfig.h"
#include "Common/BuildVariant.h"
#include "Common/Diagnostics.h"
#include "Common/Package/PackageLocation.h"
#include "Common/Package/Reports.h"

#include <cstdio>
#include <cstring>

namespace pkg = qvl::package;

namespace
{
enum class Answer
{
    arrived,
    timedOut
};
} // namespace

int MainComponent::updateController()
{
    pkg::Report outputData {};

    // What the report being answered is, for the diagnostic lines.
    char sent[64] = "start report";
    // Sends the report and waits for the controller's answer, whose code and
    // percent are then taken at once: a later report cannot change them
    // while they are looked at.
    unsigned char answer[2] {};
    auto sendAndWait = [&] (int timeoutMs) {
        const auto seen = m_hidCtrl->eventCount();
        if (! m_hidCtrl->setData (outputData.data(), (unsigned int) outputData.size()))
            qvl::diagnostic ("the controller did not take the %s", sent);
        // An answer that comes within microseconds is taken without this
        // thread going to sleep and being woken again; the wait below then
        // finds the event already signalled.
        m_hidCtrl->awaitEventBriefly (seen);
        if (! waitFor (m_responseEvent, timeoutMs))
        {
            setErrorNo (ERROR_TIMEOUT, "no answer from the controller to the %s within %d ms", sent,
                        qvl::variant::scaledMs (timeoutMs));
            return Answer::timedOut;
        }
        takeAnswer (answer);
        return Answer::arrived;
    };
    auto responseCode = [&] { return answer[0]; };
    auto responsePercent = [&] { return answer[1]; };

    setControllerProgress (0.0);
    if (m_totalSize == 0)
    {
        setErrorNo (ERROR_NO_DATA, "the controller package holds no data to write");
        return RESULT_FAILURE;
    }

    pkg::buildStartReport (outputData, m_updateVersion, m_totalSize, m_ucomCode, m_ucomWrite, m_ucomSize, m_ucomCrc);
    if (sendAndWait (qvl::config::controllerAnswerTimeoutMs) == Answer::timedOut)
        return RESULT_FAILURE;
    if (! pkg::isStartAccepted (responseCode()))
    {
        setErrorNo (ERROR_START_REFUSED, "the controller refused the start report (answer 0x%02X)", responseCode());
        return RESULT_FAILURE;
    }

    const auto package = pkg::packageFile (m_deviceType == 1 ? qvl::config::controllerPackageName : "");
    bool success = true;
    std::vector<uint8_t> data;

    for (int i = 0; i < pkg::sectionCount && success; ++i)
    {
        // Every section is read and verified against the CRC found at
        // start-up: bytes that changed or went missing since are never sent.
        const auto read = pkg::readSectionData (package, m_ucomSize, i, m_ucomCrc[i], data);
        if (read != pkg::PackageRead::ok)
        {
            if (read == pkg::PackageRead::noMemory)
                setErrorNo (ERROR_NO_MEMORY, "no memory for section %d of the controller package", i + 1);
            else
                setErrorNo (ERROR_PACKAGE_OPEN, "section %d of the controller package %s cannot be read or has changed", i + 1,
                            package.getFullPathName().toRawUTF8());
            success = false;
            break;
        }
        if (m_ucomWrite[i] != 1)
            continue;

        pkg::buildSectionStartReport (outputData, i);
        std::snprintf (sent, sizeof (sent), "start report of section %d", i + 1);
        if (sendAndWait (qvl::config::controllerAnswerTimeoutMs) == Answer::timedOut)
        {
            success = false;
            break;
        }
        if (! pkg::isSectionStartAccepted (responseCode()))
            continue; // passed over, without an error

        const uint32_t chunks = pkg::chunkCount ((uint32_t) data.size());
        for (uint32_t k = 0; k < chunks; ++k)
        {
            setControllerProgress (m_controllerPercent / 100.0);
            pkg::buildSectionDataReport (outputData, i, data, k);
            std::snprintf (sent, sizeof (sent), "data report %u of %u of section %d", k + 1, chunks, i + 1);
            if (sendAndWait (qvl::config::controllerDataAnswerTimeoutMs) == Answer::timedOut)
            {
                success = false;
                break;
            }
            if (! pkg::isDataAnswerAccepted (responseCode(), k + 1 == chunks))
            {
                setErrorNo (ERROR_BAD_RESPONSE, "unexpected answer 0x%02X to the %s", responseCode(), sent);
                success = false;
                break;
            }
            m_controllerPercent = responsePercent();
        }
    }
    data.clear();
    data.shrink_to_fit();

    requestReceiveProgress();

    pkg::buildPollReport (outputData);
    // A controller that answers "busy" for ever must not keep the updating
    // screen for ever: the poll has the same bound as the display side.
    const auto pollEnd = juce::Time::getMillisecondCounterHiRes() + qvl::variant::scaledMs (qvl::config::controllerPollLimitMs);
    std::snprintf (sent, sizeof (sent), "completion poll");
    for (bool polling = true; polling && ! m_quitting;)
    {
        if (juce::Time::getMillisecondCounterHiRes() > pollEnd)
        {
            setErrorNo (ERROR_TIMEOUT, "the controller was still busy after %d ms of completion polls", qvl::variant::scaledMs (qvl::config::controllerPollLimitMs));
            success = false;
            break;
        }
        if (sendAndWait (qvl::config::controllerAnswerTimeoutMs) == Answer::timedOut)
        {
            success = false;
            break;
        }
        switch (pkg::classifyPollAnswer (responseCode()))
        {
            case pkg::PollAnswer::done:
                setControllerProgress (pkg::progressOfPercent (responsePercent()));
                polling = false;
                break;
            case pkg::PollAnswer::busy:
                setControllerProgress (pkg::progressOfPercent (responsePercent()));
                break;
            case pkg::PollAnswer::bad:
                setErrorNo (ERROR_BAD_RESPONSE, "unexpected answer 0x%02X to the %s", responseCode(), sent);
                success = false;
                polling = false;
                continue;
        }
        pause (qvl::config::controllerPollPauseMs);
    }

    return success && ! m_quitting ? RESULT_SUCCESS : RESULT_FAILURE;
}
