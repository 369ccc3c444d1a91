# Runs a command and writes its standard output to a file, failing the build
# when the command fails; optionally gzips the result as Debian ships manual
# pages (gzip -9n: no name or time stamp, so the file is reproducible).
#
#   cmake -DOUTPUT=<file> [-DGZIP=<gzip program>] -P run_to_file.cmake -- <command> <args>...
include(${CMAKE_CURRENT_LIST_DIR}/script_args.cmake)
tovane_script_args(cmd)
if("${cmd}" STREQUAL "" OR "${OUTPUT}" STREQUAL "")
  message(FATAL_ERROR "usage: cmake -DOUTPUT=<file> -P run_to_file.cmake -- <command>...")
endif()

set(plain "${OUTPUT}")
if(GZIP)
  string(REGEX REPLACE "\\.gz$" "" plain "${OUTPUT}")
endif()
get_filename_component(dir "${plain}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
execute_process(COMMAND ${cmd} OUTPUT_FILE "${plain}.tmp" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${plain}.tmp")
  list(JOIN cmd " " shown)
  message(FATAL_ERROR "${shown} failed: ${rc}")
endif()
file(RENAME "${plain}.tmp" "${plain}")
if(GZIP)
  execute_process(COMMAND "${GZIP}" -9nf "${plain}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${GZIP} -9nf ${plain} failed: ${rc}")
  endif()
endif()
