# Compiles tests/consumer/consumer.cpp with the flags of the installed pkg-config
# file only, and runs it.
# -D SOURCE=... -D BINARY_DIR=... -D PREFIX=... -D LIBDIR=... -D CXX=... -D PKG_CONFIG=... -D VERSION=...
file(REMOVE_RECURSE "${BINARY_DIR}")
file(MAKE_DIRECTORY "${BINARY_DIR}")
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/${LIBDIR}/pkgconfig")

execute_process(COMMAND "${PKG_CONFIG}" --modversion quorix OUTPUT_VARIABLE version
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version '${version}', expected ${VERSION}")
endif()
execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs quorix OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "pkg-config --cflags --libs quorix: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
# The file is relocatable: its paths must lead into the prefix it was installed to.
file(REAL_PATH "${PREFIX}" real_prefix)
foreach(flag IN LISTS flags)
  if(flag MATCHES "^-[IL](.+)$")
    file(REAL_PATH "${CMAKE_MATCH_1}" dir)
    string(FIND "${dir}/" "${real_prefix}/" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "pkg-config flag ${flag} leads to ${dir}, outside ${real_prefix}")
    endif()
  endif()
endforeach()
execute_process(COMMAND "${CXX}" -std=c++17 -O1 "${SOURCE}" ${flags} "-Wl,-rpath,${PREFIX}/${LIBDIR}"
                        -o "${BINARY_DIR}/quorix_consumer"
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${BINARY_DIR}/quorix_consumer" COMMAND_ERROR_IS_FATAL ANY)
