// Runs the two package checks on the packages beside this executable and
// prints their results: "controller <result> display <result>".

#include <cstdio>

#include "Base/BuildConfig.h"
#include "Common/Package/PackageCheck.h"
#include "Common/Package/PackageLocation.h"

int main()
{
    using namespace qvl::package;
    const auto controller = checkControllerPackage (packageFile (qvl::config::controllerPackageName),
                                                    reinterpret_cast<const uint8_t*> (productName));
    const auto display = checkDisplayPackage (packageFile (qvl::config::displayPackageName));
    std::printf ("controller %d display %d\n", controller.result, display.result);
    return 0;
}
