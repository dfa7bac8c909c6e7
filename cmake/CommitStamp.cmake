# Writes the commit of the source tree (or "unknown") into OUT, touching the
# file only when its text changes.
set(commit "unknown")
if(GIT)
  execute_process(COMMAND ${GIT} rev-parse --short=8 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(commit "${out}")
  endif()
endif()
set(text "#include \"util/build_info.hpp\"\n\nnamespace velmor::build {\n\nconst char* const kCommit = \"${commit}\";\n\n}  // namespace velmor::build\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
