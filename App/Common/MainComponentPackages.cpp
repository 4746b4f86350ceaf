// The start-up checks of the two update packages.

#include "Common/MainComponent.h"

#include "Base/Diagnostics.h"
#include "Common/Package/PackageLocation.h"

#include <string>

// A package the updater cannot use is told with the file, the folder it was
// looked for in and the cause (the screen says only that there is an error
// in the update file), after the start line.
void MainComponent::noteUnusable (const char* fileName, const juce::File& file, int result, int version,
                                  const std::string& why)
{
    // The folder's own name, escaped: never the process's handle for it.
    const auto folder = qvl::diagnosticText (qvl::package::systemPath (file.getParentDirectory()));
    const auto cause = unusableCause (result, version, why);
    m_packageProblems.add (juce::String::formatted ("update file %s in %s cannot be used: %s", fileName,
                                                    folder.c_str(), cause.c_str()));
}

std::string MainComponent::unusableCause (int result, int version, const std::string& why)
{
    // A check that ran to its end gives no cause: no data, or no version.
    return ! why.empty() ? why
           : result <= 0 ? std::string ("it holds no data")
                         : "its version " + std::to_string (version) + " is no release number";
}

int MainComponent::checkUPD (const char* fileName, const char* expectedName, int& version)
{
    const auto file = qvl::package::packageFile (fileName);
    std::string why;
    const auto check = qvl::package::checkControllerPackage (file, reinterpret_cast<const uint8_t*> (expectedName), &why);
    qvl::package::storeSections (check, m_ucomCode, m_ucomWrite, m_ucomSize, m_ucomCrc);
    version = check.version;
    if (check.result <= 0 || check.version <= 0)
        noteUnusable (fileName, file, check.result, check.version, why);
    return check.result;
}

int MainComponent::checkUPD (const char* fileName, int& version)
{
    const auto file = qvl::package::packageFile (fileName);
    std::string why;
    const auto check = qvl::package::checkDisplayPackage (file, &why);
    version = check.version;
    if (check.result <= 0 || check.version <= 0)
        noteUnusable (fileName, file, check.result, check.version, why);
    return check.result;
}
