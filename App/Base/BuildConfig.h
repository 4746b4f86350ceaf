#pragma once
// The constants of the build: names, files, addresses, ports, time limits and
// the controller's USB identity. Nothing here is read at run time.

#include <cstdint>

#ifndef QVL_CONTROLLER_VENDOR_ID
// Placeholder until the product's assigned USB vendor ID is set through the
// CMake cache variable QVL_CONTROLLER_VENDOR_ID.
#define QVL_CONTROLLER_VENDOR_ID 0x1209
#endif

#ifndef QVL_APPLICATION_VERSION
#error "QVL_APPLICATION_VERSION comes from the build (the project's version)"
#endif

namespace qvl::config
{
// Application
inline constexpr const char* applicationName = "QVLUpdateProgram";
inline constexpr const char* applicationVersion = QVL_APPLICATION_VERSION;

// The controller's model name, which the controller package's sections carry.
inline constexpr const char* productModelName = "QVL-KWT";

// The two update packages, read from the executable's directory.
inline constexpr const char* controllerPackageName = "QVL-KWT_UP.upd";
inline constexpr const char* displayPackageName = "QVLKWT.UPD";

// The controller on USB.
inline constexpr uint16_t controllerVendorId = QVL_CONTROLLER_VENDOR_ID;
inline constexpr uint16_t controllerProductId = 20;
// Bytes of one output report to the controller, without the report ID.
inline constexpr int hidReportSize = 1024;
// The controller's input reports are at most this long; the host cuts a
// longer one to it. The copies of the last input report that the
// controller link and the updater keep are hidReportSize bytes long, and
// only their first bytes (the report's length) are meaningful.
inline constexpr int hidInputReportSize = 64;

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
// The completion poll ends with a time-out after this long.
inline constexpr int controllerPollLimitMs = 10 * 60 * 1000;

// Pauses and time limits of the display-unit update, in milliseconds.
inline constexpr int connectTimeoutSeconds = 5;
inline constexpr int displayResultWaits = 10;
inline constexpr int displayResultWaitMs = 1000;
inline constexpr int displayProgressWaitMs = 500;
inline constexpr int linkSearchPauseMs = 500;          // the update thread's search
inline constexpr int displayLinkSearchPauseMs = 1000;  // the display side's search
inline constexpr int announcePauseMs = 3000;
inline constexpr int announceRetryPauseMs = 500;
inline constexpr int progressStartPauseMs = 5000;
inline constexpr int progressReportPauseMs = 1000;
inline constexpr int requestRetryPauseMs = 500;
// Bounds of waits the updater would otherwise leave open: one wait of the
// progress listener for the display unit's connection, and the whole
// progress loop of a display unit that never finishes reporting.
inline constexpr int listenTimeoutMs = 5000;
inline constexpr int progressLoopLimitMs = 10 * 60 * 1000;
// A package push in which the display unit acknowledges no byte for this
// long has stalled and fails. A unit that is busy writing its flash may stop
// reading for a while, and a lost segment is sent again only after TCP's
// doubling retransmission waits (its eighth resend comes about 50 s after
// the first try), so a shorter limit would give up on a unit that is still
// taking its package; much longer, and the user watches a bar that does not
// move for minutes before being told anything.
inline constexpr int displayPushStallLimitMs = 60 * 1000;
} // namespace qvl::config

// Bounds of the network routines.
namespace qvl::config
{
// Longest single wait before a blocked network call looks at its stop flag.
inline constexpr int netPollSliceMs = 50;
// A send in which the peer acknowledges no byte for this long counts as
// no longer read, unless the caller sets a limit of its own.
inline constexpr int netWriteStallLimitMs = 16 * 1000;
// The pause after each bind that found its port still in use, unless it is
// set otherwise (set_bind_retry_pause_ms: the updater scales it as every
// limit of the update).
inline constexpr int netBindRetryPauseMs = 1000;
// How long an accepted peer may take to send its message.
inline constexpr int netListenReadTimeoutMs = 5000;
} // namespace qvl::config
