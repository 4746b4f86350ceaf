# The vendor-ID build setting: each value of the table is configured in a
# scratch project; a bad one must stop the configure step, a good one gives
# the udev rule's form of it, the placeholder a warning.
#   cmake -DQVL_SOURCE_DIR=... -DWORK_DIR=... -P vendor-id.cmake
cmake_minimum_required(VERSION 3.22)
set(cases
  # value | expected udev value, or FAIL | warns
  "0x1209|1209|warns"
  "0x04B9|04b9|"
  "0x4b9|04b9|"
  "0xa|000a|"
  "0x0000|0000|"
  "1209|FAIL|"
  "0x12345|FAIL|"
  "0X1234|FAIL|"
  "0x|FAIL|"
  "0x12g4|FAIL|"
  " 0x1234|FAIL|"
  "4660|FAIL|"
  "|FAIL|")
set(failures "")
set(index 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 value)
  list(GET parts 1 expected)
  list(GET parts 2 warns)
  math(EXPR index "${index} + 1")
  set(dir "${WORK_DIR}/case-${index}")
  file(REMOVE_RECURSE "${dir}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/vendor-id" -B "${dir}"
            "-DQVL_SOURCE_DIR=${QVL_SOURCE_DIR}" "-DQVL_CONTROLLER_VENDOR_ID=${value}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE_RECURSE "${dir}")
  set(all "${out}${err}")
  if(expected STREQUAL "FAIL")
    if(rc EQUAL 0)
      list(APPEND failures "'${value}' was accepted")
    elseif(NOT all MATCHES "QVL_CONTROLLER_VENDOR_ID is .*hexadecimal digits")
      list(APPEND failures "'${value}' failed without saying why: ${all}")
    endif()
    continue()
  endif()
  if(NOT rc EQUAL 0)
    list(APPEND failures "'${value}' was refused: ${all}")
  elseif(NOT out MATCHES "udev vendor id: ${expected}\n")
    list(APPEND failures "'${value}' gave the rule something other than ${expected}: ${out}")
  elseif(warns AND NOT err MATCHES "placeholder")
    list(APPEND failures "'${value}' gave no placeholder warning")
  elseif(NOT warns AND err MATCHES "placeholder")
    list(APPEND failures "'${value}' warned of the placeholder")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "vendor-ID setting:\n  ${text}")
endif()
message(STATUS "vendor-ID setting: ${index} values as expected")
