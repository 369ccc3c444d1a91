# The arguments after "--" of a script run at build time as
#
#   cmake [-D<name>=<value>...] -P <script> -- <arg>...
#
# into the list `out` (in the order given).
function(tovane_script_args out)
  set(args)
  set(seen_separator OFF)
  math(EXPR last "${CMAKE_ARGC} - 1")
  foreach(i RANGE ${last})
    if(seen_separator)
      list(APPEND args "${CMAKE_ARGV${i}}")
    elseif(CMAKE_ARGV${i} STREQUAL "--")
      set(seen_separator ON)
    endif()
  endforeach()
  set(${out} "${args}" PARENT_SCOPE)
endfunction()
