# Runs the package check of qvl-pack on one update package and, when the
# package holds, copies it to OUTPUT (cmake -P, from the build).
#   -DQVL_PACK=... -DKIND=controller|display -DPACKAGE=... -DOUTPUT=...
execute_process(COMMAND "${QVL_PACK}" "check-${KIND}" "${PACKAGE}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE result ERROR_VARIABLE errors
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The ${KIND} package ${PACKAGE} fails its check: ${result}${errors}")
endif()
message(STATUS "${KIND} package ${PACKAGE}: ${result}")
file(COPY_FILE "${PACKAGE}" "${OUTPUT}.tmp")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
