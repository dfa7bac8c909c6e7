# Build values baked into the executable: version, commit, build time, platform.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(_epoch "$ENV{SOURCE_DATE_EPOCH}")
  execute_process(COMMAND date -u -d "@${_epoch}" +%Y-%m-%dT%H:%M:%SZ
    OUTPUT_VARIABLE VELMOR_BUILT_AT OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    execute_process(COMMAND date -u -r "${_epoch}" +%Y-%m-%dT%H:%M:%SZ
      OUTPUT_VARIABLE VELMOR_BUILT_AT OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
else()
  string(TIMESTAMP VELMOR_BUILT_AT "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()

# Platform in the GOOS/GOARCH spelling: linux/amd64, darwin/arm64, ...
string(TOLOWER "${CMAKE_SYSTEM_NAME}" _os)
set(_arch "${CMAKE_SYSTEM_PROCESSOR}")
if(_arch MATCHES "^(x86_64|AMD64|amd64)$")
  set(_arch "amd64")
elseif(_arch MATCHES "^(aarch64|arm64|ARM64)$")
  set(_arch "arm64")
elseif(_arch MATCHES "^(i[3-6]86|x86)$")
  set(_arch "386")
elseif(_arch MATCHES "^arm")
  set(_arch "arm")
else()
  string(TOLOWER "${_arch}" _arch)
endif()
set(VELMOR_PLATFORM "${_os}/${_arch}")

set(VELMOR_BUILD_INFO_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/build_info.cpp)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_info.cpp.in ${VELMOR_BUILD_INFO_CPP} @ONLY)

# The commit is read on every build, not only at configure time; the file is
# rewritten only when the commit changed, so an unchanged tree relinks nothing.
find_package(Git QUIET)
set(VELMOR_COMMIT_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/commit.cpp)
add_custom_target(velmor_commit_stamp
  COMMAND ${CMAKE_COMMAND} -DGIT=${GIT_EXECUTABLE} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DOUT=${VELMOR_COMMIT_CPP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CommitStamp.cmake
  BYPRODUCTS ${VELMOR_COMMIT_CPP}
  COMMENT "" VERBATIM)
