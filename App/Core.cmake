# The updater: its core, both transfers and its screen, shared by the
# program and the simulator build. The HID backend and the build variant are
# chosen by what each executable links.
add_library(qvl_core STATIC
  Common/MainComponent.cpp
  Common/MainComponentPackages.cpp
  Common/MainComponentController.cpp
  Common/MainComponentDisplay.cpp
  Common/MainComponentScreen.cpp)
target_link_libraries(qvl_core
  PUBLIC qvl_resources qvl_package qvl_net qvl_style qvl_fonts qvl_juce qvl_config
  PRIVATE qvl_warnings)

add_library(qvl_variant_program STATIC Variant/Program.cpp)
target_link_libraries(qvl_variant_program PUBLIC qvl_juce qvl_config PRIVATE qvl_warnings)
add_library(qvl_variant_sim STATIC Variant/Simulator.cpp Linux/Route/DefaultRoute.cpp)
target_link_libraries(qvl_variant_sim PUBLIC qvl_juce qvl_config PRIVATE qvl_warnings)

# The program.
juce_add_gui_app(QVLUpdateProgram
  PRODUCT_NAME "QVLUpdateProgram"
  VERSION 0.0.0.1)
set_target_properties(QVLUpdateProgram PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QVL_BIN_DIR}")
target_sources(QVLUpdateProgram PRIVATE Common/Main.cpp)
target_link_libraries(QVLUpdateProgram PRIVATE
  qvl_core qvl_hid_linux qvl_variant_program qvl_instance qvl_warnings)

# The simulator build: the same program on the simulated HID bus, with the
# time scale and the screen report of the tests.
juce_add_gui_app(QVLUpdateProgram-sim
  PRODUCT_NAME "QVLUpdateProgram-sim"
  VERSION 0.0.0.1)
set_target_properties(QVLUpdateProgram-sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QVL_BIN_DIR}")
target_sources(QVLUpdateProgram-sim PRIVATE Common/Main.cpp)
target_link_libraries(QVLUpdateProgram-sim PRIVATE
  qvl_core qvl_hid_sim qvl_variant_sim qvl_instance qvl_warnings)
