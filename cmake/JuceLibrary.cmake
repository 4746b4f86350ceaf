# JUCE's modules, compiled once into one static library that the program,
# the simulator build, the tools and the tests all link.
find_package(ZLIB REQUIRED)

add_library(qvl_juce STATIC)
target_link_libraries(qvl_juce
  PRIVATE
    juce::juce_core
    juce::juce_events
    juce::juce_data_structures
    juce::juce_graphics
    juce::juce_gui_basics
    juce::juce_recommended_config_flags
  PUBLIC
    # Debian's JUCE uses the system's image and compression libraries.
    juce::pkgconfig_JUCE_IMG_LINUX_DEPS
    ZLIB::ZLIB)
target_compile_definitions(qvl_juce
  PUBLIC
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_STANDALONE_APPLICATION=1
    JUCE_MODAL_LOOPS_PERMITTED=1
  INTERFACE
    $<TARGET_PROPERTY:qvl_juce,COMPILE_DEFINITIONS>)
# The toolkit's headers are not ours: keep their warnings out of our builds.
target_include_directories(qvl_juce SYSTEM INTERFACE
  $<TARGET_PROPERTY:qvl_juce,INCLUDE_DIRECTORIES>)
set_target_properties(qvl_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Warnings for the project's own code.
add_library(qvl_warnings INTERFACE)
target_compile_options(qvl_warnings INTERFACE -Wall -Wextra -Wshadow -Wno-missing-field-initializers)
if(QVL_JUCE_MAJOR GREATER_EQUAL 8)
  # JUCE 8 marks the JUCE 7 font and text calls that it still has as
  # deprecated; the program keeps them while it builds with both.
  target_compile_options(qvl_warnings INTERFACE -Wno-deprecated-declarations)
endif()
