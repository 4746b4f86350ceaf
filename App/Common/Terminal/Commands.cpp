/*
 * Runs the check and devices commands. Each gathers its findings first, checkPackages from the two
 * package files and findControllers from the HID services, then sends every finding to the
 * TerminalOutput both as a JSON event and as text. Each run closes with an end event that carries
 * the same exit code the function returns. A Texts object at the top of each run supplies the
 * strings in the chosen language and releases the shared loader when the run is over.
 */
#include "Common/Terminal/Commands.h"

#include "Common/AccessTexts.h"
#include "Base/BuildConfig.h"
#include "Base/Diagnostics.h"
#include "Common/MainComponent.h"
#include "Common/Package/PackageLocation.h"
#include "Common/Terminal/ExitCodes.h"
#include "Common/Terminal/JsonLines.h"
#include "Common/Terminal/TerminalView.h"
#include "Common/TerminalTexts.h"
#include "Linux/HidUtil/HidUtil.h"
#include "Linux/Loader/Loader.h"

#include <sys/stat.h>

namespace qvl::terminal
{
namespace
{
// The texts in the language chosen; the loader is the updater's own.
struct Texts
{
    // Sets the language of the loader that TxtLoader::getInstance returns, so strings must be
    // asked for while this object lives; the destructor releases that loader.
    explicit Texts (unsigned int localeToUse) : locale (localeToUse), loader (*TxtLoader::getInstance())
    {
        loader.setLocale (locale);
    }
    ~Texts() { TxtLoader::releaseInstance(); }

    juce::String screen (unsigned int id) { return loader.getString (id); }
    juce::String terminal (unsigned int id) { return getTerminalText (loader, locale, id); }
    juce::String access (unsigned int id) { return getAccessText (loader, locale, id); }
    juce::String product() { return loader.getString (TXT_PRODUCT_MODEL); }

    unsigned int locale;
    TxtLoader& loader;
};

// result and version must both be above 0 to pass: a good result with no known version still
// counts as failed and gets a cause.
PackageFinding finding (bool controller, const juce::File& file, int result, int version, const std::string& why)
{
    PackageFinding f;
    f.controller = controller;
    f.file = file;
    f.result = result;
    f.version = version;
    // The size of a regular file only: a named pipe or a device has none.
    struct stat st {};
    // stat follows links, so a link to a regular file gives that file's size; -1 stands for no
    // size, which packageLines leaves out.
    f.size = ::stat (file.getFullPathName().toRawUTF8(), &st) == 0 && S_ISREG (st.st_mode) ? (long long) st.st_size : -1;
    f.passed = result > 0 && version > 0;
    // A folder in the package's place exists, so it is not missing and is reported with its cause.
    f.missing = ! f.passed && ! file.exists();
    if (! f.passed)
        f.cause = MainComponent::unusableCause (result, version, why);
    return f;
}

// The package's line in the language chosen: its path, version, size and
// whether it passed. What the texts of that language cannot say (why it
// failed, unless it is missing) follows on a line of its own, marked with
// the program's name as a diagnostic line is.
std::string packageLines (const PackageFinding& f, Texts& texts)
{
    std::string line = shownPath (f) + ":";
    if (f.version > 0)
        line += " " + withVersion (texts.screen (TXT_UPDATE_VERSION), f.version).toStdString() + ",";
    if (f.size >= 0)
        line += " " + std::to_string (f.size) + " B,";
    // Each part added ends in a comma, and the last comma becomes the colon before the verdict:
    // 'path: <version>, 1200 B,' turns into 'path: <version>, 1200 B:'. With neither part known
    // the last character is the colon after the path and nothing changes.
    line.back() = ':';
    line += " " + texts.terminal (f.passed ? TERM_PASSED : TERM_FAILED).toStdString();
    if (f.missing)
        line += "\n" + withProduct (texts.terminal (TERM_PACKAGE_MISSING), f.file.getFileName()).toStdString();
    else if (! f.passed)
        line += "\n" + std::string (qvl::config::applicationName) + ": " + f.file.getFileName().toStdString() + ": "
                + qvl::diagnosticText (f.cause);
    return line;
}
} // namespace

std::string shownPath (const PackageFinding& finding)
{
    return qvl::diagnosticText (qvl::package::systemPath (finding.file));
}

// Both packages are checked even if the first fails, so the result holds two entries, the
// controller's first.
std::vector<PackageFinding> checkPackages()
{
    // The same checks, with the same names, as the updater's at start.
    std::vector<PackageFinding> found;
    {
        const auto file = qvl::package::packageFile (qvl::config::controllerPackageName);
        std::string why;
        const auto check = qvl::package::checkControllerPackage (
            file, reinterpret_cast<const uint8_t*> (qvl::config::productModelName), &why);
        found.push_back (finding (true, file, check.result, check.version, why));
    }
    {
        const auto file = qvl::package::packageFile (qvl::config::displayPackageName);
        std::string why;
        const auto check = qvl::package::checkDisplayPackage (file, &why);
        found.push_back (finding (false, file, check.result, check.version, why));
    }
    return found;
}

int runCheck (TerminalOutput& out, unsigned int locale)
{
    Texts texts (locale);
    // A missing package clears allPassed without setting anyUnsound: the run still ends with
    // exitPackageFailed, but without the general file error text.
    bool allPassed = true, anyUnsound = false;
    for (const auto& f : checkPackages())
    {
        allPassed = allPassed && f.passed;
        anyUnsound = anyUnsound || (! f.passed && ! f.missing);
        out.json (packageEvent ({ f.controller ? "controller" : "display", shownPath (f), known (f.version),
                                  known (f.size), f.passed, f.cause }));
        out.text (packageLines (f, texts));
    }
    const int exit = allPassed ? exitSuccess : exitPackageFailed;
    // A missing file has been told as missing, not as one with an error.
    if (anyUnsound)
        out.text (texts.screen (TXT_FILE_ERROR).toStdString());
    out.json (endEvent ({ exit, allPassed ? "passed" : "package check failed", "untouched" }));
    return exit;
}

// Empty parts are left out, and the brackets too if all three are empty: /dev/hidraw0 with USB
// path 1-2, no serial and link eth0 gives '/dev/hidraw0 (USB 1-2, link eth0)'.
std::string controllerName (const std::string& node, const std::string& usbPath, const std::string& serial,
                            const std::string& netInterface)
{
    std::string more;
    const auto add = [&more] (const char* label, const std::string& value) {
        if (! value.empty())
            more += (more.empty() ? "" : ", ") + std::string (label) + " " + value;
    };
    add ("USB", usbPath);
    add ("serial", serial);
    add ("link", netInterface);
    return more.empty() ? node : node + " (" + more + ")";
}

// The list is built first and released last, and each device is used only in between; what the
// caller gets are findings, not devices.
std::vector<ControllerFinding> findControllers (qvl::hid::HidServices& services)
{
    std::vector<ControllerFinding> found;
    services.buildDeviceList();
    for (const auto device : services.deviceList())
    {
        if (services.vendorId (device) != qvl::config::controllerVendorId
            || services.productId (device) != qvl::config::controllerProductId)
            continue;
        const auto identity = qvl::hid::identityOf (services, device);
        ControllerFinding f;
        f.node = identity.node;
        f.version = identity.version;
        f.usbPath = identity.usbPath;
        f.serial = identity.serial;
        f.netInterface = identity.netInterface;
        // Access is found out by trying: the device is opened and, if that works, closed again at
        // once, before the next one is looked at.
        f.access = services.openDevice (device);
        if (f.access)
            services.closeDevice (device);
        found.push_back (f);
    }
    services.releaseDeviceList();
    return found;
}

// The exit code is exitSuccess even when no controller is connected or none may be opened. With
// none connected, the only JSON sent is the end event.
int runDevices (TerminalOutput& out, unsigned int locale)
{
    Texts texts (locale);
    const auto product = texts.product();
    auto services = qvl::hid::createHidServices();
    const auto controllers = findControllers (*services);
    services.reset();

    if (controllers.empty())
        out.text (withProduct (texts.terminal (TERM_NONE_CONNECTED), product).toStdString());
    bool denied = false;
    for (const auto& c : controllers)
    {
        out.json (deviceEvent ({ c.node, (long long) c.version, c.access, c.access ? "" : accessRulePath, c.usbPath,
                                 c.serial, c.netInterface }));
        out.text (controllerName (c.node, c.usbPath, c.serial, c.netInterface) + ": " + product.toStdString() + ", "
                  + withVersion (texts.screen (TXT_CURRENT_VERSION), c.version).toStdString() + ", "
                  + texts.terminal (c.access ? TERM_MAY_OPEN : TERM_NO_ACCESS).toStdString());
        denied = denied || ! c.access;
    }
    // What the no-access screen says, once for all that cannot be opened.
    if (denied)
        out.text (withProduct (texts.access (ACCESS_DENIED), product).toStdString() + "\n"
                  + texts.access (ACCESS_RULE).toStdString() + "\n"
                  + withProduct (texts.access (ACCESS_REPLUG), product).toStdString());
    out.json (endEvent ({ exitSuccess, "listed", "untouched" }));
    return exitSuccess;
}
} // namespace qvl::terminal
