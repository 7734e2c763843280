# Installs the build into a fresh prefix, moves the prefix elsewhere, and runs the
# installed quorix from there: the program must find the installed library through a
# search path relative to itself, with no help from the environment.
# -D BUILD_DIR=... -D PREFIX=... -D VERSION=... [-D CONFIG=...]
set(installed "${PREFIX}/installed")
set(moved "${PREFIX}/moved")
file(REMOVE_RECURSE "${PREFIX}")
set(config_args)
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${installed}" ${config_args}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${installed}" "${moved}")
set(program "${moved}/bin/quorix")
set(clean_environment "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH)

execute_process(COMMAND ${clean_environment} "${program}" --version
                OUTPUT_VARIABLE version_line ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT version_line STREQUAL "quorix ${VERSION}\n")
  message(FATAL_ERROR "${program} --version: status ${status}, printed '${version_line}' ${errors}")
endif()

# Three points whose nearest neighbours have no ties.
file(WRITE "${PREFIX}/cloud.xyz" "0 0 0\n1 0 0\n0 2 0\n")
execute_process(COMMAND ${clean_environment} "${program}" knn -k 2 "${PREFIX}/cloud.xyz"
                OUTPUT_VARIABLE rows ERROR_VARIABLE errors RESULT_VARIABLE status)
set(expected "query,rank,index,squared_distance\n0,0,0,0\n0,1,1,1\n1,0,1,0\n1,1,0,1\n2,0,2,0\n2,1,0,4\n")
if(NOT status EQUAL 0 OR NOT rows STREQUAL expected)
  message(FATAL_ERROR "${program} knn: status ${status}, printed\n${rows}\nexpected\n${expected}\n${errors}")
endif()
