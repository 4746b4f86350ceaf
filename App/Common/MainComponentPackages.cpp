// The start-up checks of the two update packages.

#include "Common/MainComponent.h"

#include "Common/Package/PackageLocation.h"

int MainComponent::checkUPD (const char* fileName, const char* expectedName, int& version)
{
    const auto check = qvl::package::checkControllerPackage (qvl::package::packageFile (fileName),
                                                             reinterpret_cast<const uint8_t*> (expectedName));
    qvl::package::storeSections (check, m_ucomCode, m_ucomWrite, m_ucomSize, m_ucomCrc);
    version = check.version;
    return check.result;
}

int MainComponent::checkUPD (const char* fileName, int& version)
{
    const auto check = qvl::package::checkDisplayPackage (qvl::package::packageFile (fileName));
    version = check.version;
    return check.result;
}
