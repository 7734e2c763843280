# A client of the volume handle over 2-D points with the highest-variance policy
# compiles but does not link, for want of an exported instantiation, while one of the
# k-nearest searches over the same tree type links.
# -D CXX=... -D INCLUDE_DIRS=a;b -D LIBRARY=... -D SOURCE_DIR=... -D BINARY_DIR=...
file(REMOVE_RECURSE "${BINARY_DIR}")
file(MAKE_DIRECTORY "${BINARY_DIR}")
set(includes)
foreach(dir IN LISTS INCLUDE_DIRS)
  list(APPEND includes "-I${dir}")
endforeach()

foreach(probe probe_volume_2d_variance probe_nclosest_2d_variance)
  execute_process(COMMAND "${CXX}" -std=c++17 ${includes} -c "${SOURCE_DIR}/${probe}.cpp" -o "${BINARY_DIR}/${probe}.o"
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${CXX}" "${BINARY_DIR}/${probe}.o" "${LIBRARY}" -o "${BINARY_DIR}/${probe}"
                  RESULT_VARIABLE ${probe}_result OUTPUT_VARIABLE ${probe}_output ERROR_VARIABLE ${probe}_output)
endforeach()

if(NOT probe_nclosest_2d_variance_result EQUAL 0)
  message(FATAL_ERROR "the k-nearest searches over KdTree<vector2f, BalancedHighestVarianceSplitPolicy> "
                      "do not link:\n${probe_nclosest_2d_variance_output}")
endif()
if(probe_volume_2d_variance_result EQUAL 0)
  message(FATAL_ERROR "inside_volume over KdTree<vector2f, BalancedHighestVarianceSplitPolicy> links, "
                      "but the library must not export it")
endif()
# The failure must be the missing handle, not anything else.
if(NOT probe_volume_2d_variance_output MATCHES "undefined" OR
   NOT probe_volume_2d_variance_output MATCHES "inside_volume")
  message(FATAL_ERROR "linking the volume probe failed for another reason:\n${probe_volume_2d_variance_output}")
endif()
message(STATUS "the volume probe fails to link as it must:\n${probe_volume_2d_variance_output}")
