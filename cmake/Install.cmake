# What `cmake --install` lays out under the prefix, and the two packages
# made from it (a .deb for Debian and a .tar.gz of the same tree):
#   lib/qvl-kwt-updater/QVLUpdateProgram   the program, with the update
#                                          packages beside it
#   bin/qvl-kwt-updater                    a symbolic link to the program
#   lib/udev/rules.d/70-qvl-controller.rules
#   share/applications, share/icons/hicolor, share/metainfo
#   share/doc/qvl-kwt-updater              copyright and changelog
#   share/man/man1/qvl-kwt-updater.1.gz    the manual page
#   share/bash-completion/completions/qvl-kwt-updater
#                                          the command line's completion in bash

# The release date (YYYY-MM-DD) as a Debian changelog writes it.
function(qvl_changelog_date iso out_var)
  if(NOT iso MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "QVL_RELEASE_DATE is \"${iso}\", not YYYY-MM-DD")
  endif()
  math(EXPR y "${CMAKE_MATCH_1}")
  math(EXPR m "${CMAKE_MATCH_2}")
  math(EXPR d "${CMAKE_MATCH_3}")
  # Day of the week by Zeller's congruence, January and February counted as
  # months 13 and 14 of the year before.
  set(zy ${y})
  set(zm ${m})
  if(m LESS 3)
    math(EXPR zy "${y} - 1")
    math(EXPR zm "${m} + 12")
  endif()
  math(EXPR k "${zy} % 100")
  math(EXPR j "${zy} / 100")
  math(EXPR h "(${d} + (13 * (${zm} + 1)) / 5 + ${k} + ${k} / 4 + ${j} / 4 + 5 * ${j}) % 7")
  list(GET _qvl_weekdays ${h} weekday)
  math(EXPR mi "${m} - 1")
  list(GET _qvl_months ${mi} month)
  set(${out_var} "${weekday}, ${CMAKE_MATCH_3} ${month} ${y} 12:00:00 +0000" PARENT_SCOPE)
endfunction()
set(_qvl_weekdays Sat Sun Mon Tue Wed Thu Fri)
set(_qvl_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

set(QVL_PACKAGE_NAME "qvl-kwt-updater")
set(QVL_APP_ID "com.qvl.KwtUpdater")
set(QVL_PROGRAM_DIR "lib/${QVL_PACKAGE_NAME}")
set(QVL_DOC_DIR "share/doc/${QVL_PACKAGE_NAME}")
set(QVL_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
set(QVL_STAGE_DIR "${CMAKE_BINARY_DIR}/install-files")
set(QVL_PACKAGE_MAINTAINER "QVL-KWT updater developers <updater@qvl-kwt.example.org>" CACHE STRING
    "Maintainer of the packages (the .deb's Maintainer field and its changelog)")

install(TARGETS QVLUpdateProgram RUNTIME DESTINATION "${QVL_PROGRAM_DIR}")

# The update packages. Each one given is checked by the project's own check
# when the build runs (a package that fails stops the build and prints the
# check's result), copied beside the program in the build tree and installed
# beside it.
set(_qvl_package_outputs "")
foreach(kind controller display)
  string(TOUPPER "${kind}" _upper)
  set(_path "${QVL_${_upper}_PACKAGE}")
  if(_path STREQUAL "")
    continue()
  endif()
  get_filename_component(_path "${_path}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
  if(NOT EXISTS "${_path}" OR IS_DIRECTORY "${_path}")
    message(FATAL_ERROR "QVL_${_upper}_PACKAGE: no such file: ${_path}")
  endif()
  if(kind STREQUAL "controller")
    set(_name "QVL-KWT_UP.upd")
  else()
    set(_name "QVLKWT.UPD")
  endif()
  add_custom_command(OUTPUT "${QVL_BIN_DIR}/${_name}"
    COMMAND "${CMAKE_COMMAND}" -DQVL_PACK=$<TARGET_FILE:qvl-pack> -DKIND=${kind}
            "-DPACKAGE=${_path}" "-DOUTPUT=${QVL_BIN_DIR}/${_name}"
            -P "${PROJECT_SOURCE_DIR}/cmake/CheckPackage.cmake"
    DEPENDS qvl-pack "${_path}" "${PROJECT_SOURCE_DIR}/cmake/CheckPackage.cmake"
    COMMENT "Checking the ${kind} package ${_path}"
    VERBATIM)
  list(APPEND _qvl_package_outputs "${QVL_BIN_DIR}/${_name}")
  install(FILES "${QVL_BIN_DIR}/${_name}" DESTINATION "${QVL_PROGRAM_DIR}")
endforeach()
if(_qvl_package_outputs)
  add_custom_target(qvl_update_packages ALL DEPENDS ${_qvl_package_outputs})
endif()

# bin/qvl-kwt-updater, relative so that the tree can move.
file(MAKE_DIRECTORY "${QVL_STAGE_DIR}")
file(CREATE_LINK "../${QVL_PROGRAM_DIR}/QVLUpdateProgram" "${QVL_STAGE_DIR}/${QVL_PACKAGE_NAME}" SYMBOLIC)
install(FILES "${QVL_STAGE_DIR}/${QVL_PACKAGE_NAME}" DESTINATION bin)

install(FILES "${CMAKE_BINARY_DIR}/udev/70-qvl-controller.rules" DESTINATION lib/udev/rules.d)

install(FILES "${QVL_PACKAGING_DIR}/${QVL_APP_ID}.desktop" DESTINATION share/applications)
foreach(size 64 128 256)
  install(FILES "${QVL_PACKAGING_DIR}/icons/${size}.png"
          DESTINATION "share/icons/hicolor/${size}x${size}/apps" RENAME "${QVL_APP_ID}.png")
endforeach()
# The metainfo names the controller the udev rule is for, as a USB modalias
# (upper-case hex): software centres offer the program when it is plugged in.
string(TOUPPER "${QVL_UDEV_VENDOR_ID}" QVL_MODALIAS_VENDOR_ID)
configure_file("${QVL_PACKAGING_DIR}/${QVL_APP_ID}.metainfo.xml.in"
               "${QVL_STAGE_DIR}/${QVL_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${QVL_STAGE_DIR}/${QVL_APP_ID}.metainfo.xml" DESTINATION share/metainfo)

# Debian keeps a package's copyright and its changelog in its doc folder;
# the manual page goes with the command. Both compressed with no time stamp,
# so that the packages are reproducible.
configure_file("${QVL_PACKAGING_DIR}/qvl-kwt-updater.1.in" "${QVL_STAGE_DIR}/qvl-kwt-updater.1" @ONLY)
add_custom_command(OUTPUT "${QVL_STAGE_DIR}/qvl-kwt-updater.1.gz"
  COMMAND gzip -9nf -k "${QVL_STAGE_DIR}/qvl-kwt-updater.1"
  DEPENDS "${QVL_STAGE_DIR}/qvl-kwt-updater.1"
  VERBATIM)
qvl_changelog_date("${QVL_RELEASE_DATE}" QVL_RELEASE_DATE_RFC2822)
configure_file("${QVL_PACKAGING_DIR}/changelog.in" "${QVL_STAGE_DIR}/changelog" @ONLY)
add_custom_command(OUTPUT "${QVL_STAGE_DIR}/changelog.gz"
  COMMAND gzip -9nf -k "${QVL_STAGE_DIR}/changelog"
  DEPENDS "${QVL_STAGE_DIR}/changelog"
  VERBATIM)
add_custom_target(qvl_doc_files ALL DEPENDS "${QVL_STAGE_DIR}/changelog.gz" "${QVL_STAGE_DIR}/qvl-kwt-updater.1.gz")
install(FILES "${QVL_STAGE_DIR}/qvl-kwt-updater.1.gz" DESTINATION share/man/man1)
# bash loads it on demand, by the command's name.
install(FILES "${QVL_PACKAGING_DIR}/qvl-kwt-updater.bash-completion"
        DESTINATION share/bash-completion/completions RENAME "${QVL_PACKAGE_NAME}")
install(FILES "${QVL_PACKAGING_DIR}/copyright" "${QVL_STAGE_DIR}/changelog.gz" DESTINATION "${QVL_DOC_DIR}")

include(cmake/Package.cmake)
