# The toolkit versions the program is built and tested with, one per Debian
# release (their CMake packages accept only their exact version, so the
# choice is made here). QVL_JUCE_MAJOR selects the font layer's folder for
# that version (App/Linux/Fonts/Juce7 or Juce8).
set(QVL_SUPPORTED_JUCE_VERSIONS 7.0.5 8.0.6)
if(NOT JUCE_VERSION IN_LIST QVL_SUPPORTED_JUCE_VERSIONS)
  list(JOIN QVL_SUPPORTED_JUCE_VERSIONS " or " _qvl_juce_versions)
  message(FATAL_ERROR "JUCE ${JUCE_VERSION} found in ${JUCE_DIR}; the updater is built with JUCE "
                      "${_qvl_juce_versions} (Debian 12 or 13: scripts/install-deps installs it)")
endif()
string(REGEX REPLACE "\\..*$" "" QVL_JUCE_MAJOR "${JUCE_VERSION}")
message(STATUS "JUCE ${JUCE_VERSION}: font layer App/Linux/Fonts/Juce${QVL_JUCE_MAJOR}")
