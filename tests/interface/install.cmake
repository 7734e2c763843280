# Installs the current build into a fresh prefix for the consumer tests.
# -D BUILD_DIR=... -D PREFIX=... [-D CONFIG=...]
file(REMOVE_RECURSE "${PREFIX}")
set(config_args)
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" ${config_args}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
