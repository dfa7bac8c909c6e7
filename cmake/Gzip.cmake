# Compresses files the way Debian wants installed documentation: gzip -9n,
# the best compression and no name or time stamp in the header, so the same
# input always gives the same bytes.
#
#   cmake -DGZIP=<gzip> -DFROM=<folder> -DPATTERN=<glob> -DTO=<folder> -P Gzip.cmake
#
# TO ends up with one <name>.gz for each file of FROM that matches PATTERN,
# and no other .gz: one whose source is gone (a dropped command's page) is
# removed.
foreach(_var GZIP FROM PATTERN TO)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "Gzip.cmake: ${_var} is not set")
  endif()
endforeach()

file(GLOB _sources LIST_DIRECTORIES false "${FROM}/${PATTERN}")
if(NOT _sources)
  message(FATAL_ERROR "Gzip.cmake: nothing matches ${FROM}/${PATTERN}")
endif()
file(MAKE_DIRECTORY "${TO}")
file(GLOB _stale LIST_DIRECTORIES false "${TO}/*.gz")

foreach(_source IN LISTS _sources)
  get_filename_component(_name "${_source}" NAME)
  set(_out "${TO}/${_name}.gz")
  execute_process(COMMAND "${GZIP}" -9n -c "${_source}" OUTPUT_FILE "${_out}.tmp" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    file(REMOVE "${_out}.tmp")
    message(FATAL_ERROR "Gzip.cmake: gzip failed on ${_source}")
  endif()
  file(RENAME "${_out}.tmp" "${_out}")
  list(REMOVE_ITEM _stale "${_out}")
endforeach()

if(_stale)
  file(REMOVE ${_stale})
endif()
