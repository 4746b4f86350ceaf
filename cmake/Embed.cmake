# qvl_embed(OUTPUT <path without extension> ITEMS <name> <file> ...)
# Generates <path>.h and <path>.cpp: each file byte for byte in a private
# array <name>_array, reached through the global <name>_pointer, with its
# size in the constant <name>_length. No terminator follows an array.
function(qvl_embed)
  cmake_parse_arguments(ARG "" "OUTPUT" "ITEMS" ${ARGN})
  set(files)
  set(args)
  list(LENGTH ARG_ITEMS n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARG_ITEMS ${i} name)
    list(GET ARG_ITEMS ${j} file)
    list(APPEND files "${file}")
    list(APPEND args "${name}=${file}")
  endforeach()
  string(REPLACE ";" "|" joined "${args}")
  add_custom_command(
    OUTPUT "${ARG_OUTPUT}.h" "${ARG_OUTPUT}.cpp"
    COMMAND ${CMAKE_COMMAND} "-DITEMS=${joined}" "-DOUTPUT=${ARG_OUTPUT}"
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedScript.cmake"
    DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/EmbedScript.cmake"
    COMMENT "Embedding texts and images"
    VERBATIM)
endfunction()
