#pragma once
// The constants of the build: names, files, addresses, ports, time limits and
// the controller's USB identity. Nothing here is read at run time.

#include <cstdint>

#ifndef QVL_CONTROLLER_VENDOR_ID
// Placeholder until the product's assigned USB vendor ID is set through the
// CMake cache variable QVL_CONTROLLER_VENDOR_ID.
#define QVL_CONTROLLER_VENDOR_ID 0x1209
#endif

namespace qvl::config
{
// Application
inline constexpr const char* applicationName = "QVLUpdateProgram";
inline constexpr const char* applicationVersion = "0.0.0.1";

// The two update packages, read from the executable's directory.
inline constexpr const char* controllerPackageName = "QVL-KWT_UP.upd";
inline constexpr const char* displayPackageName = "QVLKWT.UPD";

// The controller on USB.
inline constexpr uint16_t controllerVendorId = QVL_CONTROLLER_VENDOR_ID;
inline constexpr uint16_t controllerProductId = 20;
inline constexpr int hidReportSize = 1024;
inline constexpr int hidInputReportMax = 64;

// The display unit on the controller's network link.
inline constexpr const char* displayUnitAddress = "192.168.110.1";
inline constexpr const char* displayUnitLinkLocalAddress = "169.254.10.10";
inline constexpr const char* displayPackagePort = "10000";
inline constexpr const char* displayNotifyPort = "10001";
inline constexpr const char* displayProgressPort = "10002";

// Time limits of the controller transfer, in milliseconds.
inline constexpr int controllerAnswerTimeoutMs = 20000;
inline constexpr int controllerDataAnswerTimeoutMs = 280000;
inline constexpr int controllerPollPauseMs = 100;

// Time limits of the display-unit update.
inline constexpr int connectTimeoutSeconds = 5;
inline constexpr int displayResultWaits = 10;
inline constexpr int displayResultWaitMs = 1000;
inline constexpr int displayProgressWaitMs = 500;
} // namespace qvl::config
