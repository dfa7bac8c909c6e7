# Build values baked into the executable: version, commit, build time, platform.
find_package(Git QUIET)
set(VELMOR_COMMIT "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=8 HEAD
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _commit)
    set(VELMOR_COMMIT "${_commit}")
  endif()
endif()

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
