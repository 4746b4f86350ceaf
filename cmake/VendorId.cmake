# The controller's USB vendor ID as a build setting. The program compares it
# with what the device reports and the udev rule matches it against the
# sysfs attribute, so both must come from one value written one way: "0x"
# and one to four hex digits. A bare "1209" (as lsusb prints it) or a
# five-digit value would give a rule and a program that look for different
# devices, so anything else stops the configure step.

set(QVL_PLACEHOLDER_VENDOR_ID "0x1209")

# Checks VALUE and sets OUT_VAR to it as udev compares it: lowercase, four
# digits, no prefix.
function(qvl_udev_vendor_id value out_var)
  if(NOT value MATCHES "^0x[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?$")
    message(FATAL_ERROR
      "QVL_CONTROLLER_VENDOR_ID is \"${value}\": it must be 0x followed by one to four "
      "hexadecimal digits, e.g. -DQVL_CONTROLLER_VENDOR_ID=0x1234 for the vendor that "
      "lsusb shows as 1234.")
  endif()
  string(SUBSTRING "${value}" 2 -1 digits)
  string(TOLOWER "${digits}" digits)
  string(LENGTH "${digits}" length)
  while(length LESS 4)
    string(PREPEND digits "0")
    math(EXPR length "${length} + 1")
  endwhile()
  if("${digits}" STREQUAL "1209")
    message(WARNING
      "QVL_CONTROLLER_VENDOR_ID is the placeholder ${QVL_PLACEHOLDER_VENDOR_ID}: the program and "
      "its udev rule will look for that vendor, not the product's assigned one.")
  endif()
  set(${out_var} "${digits}" PARENT_SCOPE)
endfunction()
