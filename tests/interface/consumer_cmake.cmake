# Configures, builds and runs tests/consumer against the installed package.
# -D SOURCE_DIR=... -D BINARY_DIR=... -D PREFIX=... -D CXX=... -D GENERATOR=...
# [-D READELF=... -D VERSION_NODE=... -D ENTRIES=...: the consumer must import that many
#  distinct symbols of that version, one per entry]
file(REMOVE_RECURSE "${BINARY_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -G "${GENERATOR}"
                        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX}
                        -DCMAKE_PREFIX_PATH=${PREFIX} -DQUORIX_EXPECTED_PREFIX=${PREFIX}
                        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY_DIR}" --config Release COMMAND_ERROR_IS_FATAL ANY)
file(GLOB_RECURSE consumer "${BINARY_DIR}/quorix_consumer" "${BINARY_DIR}/quorix_consumer.exe")
if(NOT consumer)
  message(FATAL_ERROR "no consumer executable under ${BINARY_DIR}")
endif()
list(GET consumer 0 consumer)
execute_process(COMMAND "${consumer}" COMMAND_ERROR_IS_FATAL ANY)

if(READELF AND VERSION_NODE)
  execute_process(COMMAND "${READELF}" --dyn-syms --wide "${consumer}" OUTPUT_VARIABLE table COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^ \n]+@${VERSION_NODE}" imported "${table}")
  list(REMOVE_DUPLICATES imported)
  list(LENGTH imported count)
  if(NOT count EQUAL ENTRIES)
    message(FATAL_ERROR "the consumer imports ${count} entries of ${VERSION_NODE}, not ${ENTRIES}:\n${imported}")
  endif()
endif()
