# CPack: a .deb (dependencies from the binary through dpkg-shlibdeps, plus
# the fonts the program draws with) and a .tar.gz of the installed tree.
# dpkg-shlibdeps takes the library versions of the release it runs on: a
# .deb made on Debian 12 installs on 12 and 13, one made on 13 on 13.
# scripts/package runs it into build/packages.

# The font packages, from the one list that scripts/install-deps reads too.
file(STRINGS "${QVL_PACKAGING_DIR}/font-packages" _qvl_font_lines)
set(QVL_FONT_PACKAGES "")
foreach(line IN LISTS _qvl_font_lines)
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(NOT line STREQUAL "")
    list(APPEND QVL_FONT_PACKAGES "${line}")
  endif()
endforeach()
# The toolkit opens the X libraries at run time (dlopen), where dpkg-shlibdeps
# cannot see them: without these the program has no window.
set(QVL_X11_PACKAGES libx11-6 libxext6 libxcursor1 libxinerama1 libxrandr2 libxrender1)
list(JOIN QVL_FONT_PACKAGES ", " _qvl_font_depends)
list(JOIN QVL_X11_PACKAGES ", " _qvl_x11_depends)

set(CPACK_PACKAGE_NAME "${QVL_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "QVL")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater of the QVL-KWT DJ controller")
set(CPACK_PACKAGE_DESCRIPTION
"The updater checks the controller's two update packages, finds the
controller on USB, lets the user choose one of twelve languages, writes the
controller firmware and sends the display package to the controller's
display computer, and ends with a completion message or a numbered error.
.
The package installs a udev rule that gives the controller to the user of
the active seat.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "${QVL_PACKAGE_NAME}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Made in build/packages; `cpack -B DIR` makes them (and their staging
# tree) in DIR instead, as the install test does.
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The .tar.gz: the installed tree under one top folder of this name (the
# .deb is named by its own rule below).
set(CPACK_PACKAGE_FILE_NAME "${QVL_PACKAGE_NAME}_${PROJECT_VERSION}_${CMAKE_SYSTEM_PROCESSOR}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QVL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_qvl_x11_depends}, ${_qvl_font_depends}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${QVL_PACKAGING_DIR}/debian/postinst" "${QVL_PACKAGING_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
