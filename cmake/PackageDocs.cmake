# The documentation a Debian package must carry, made in doc/ of the build
# folder and listed in VELMOR_PACKAGE_DOCS:
# - copyright: LICENSE's holder and terms in the machine-readable copyright
#   format, made at configure time so the two never differ;
# - changelog.gz: packaging/changelog (Debian's changelog format; its newest
#   entry names the version being built), compressed gzip -9n.
set(VELMOR_PACKAGE_DOC_DIR ${CMAKE_CURRENT_BINARY_DIR}/doc)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE _licence)
if(NOT _licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE: no copyright line found")
endif()
set(VELMOR_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${_licence}" "Permission is hereby granted" _terms_at)
if(_terms_at LESS 0)
  message(FATAL_ERROR "LICENSE: no permission notice found")
endif()
string(SUBSTRING "${_licence}" ${_terms_at} -1 _terms)
string(STRIP "${_terms}" _terms)
# A licence text in that format: every line indented by one space, an empty
# line written as a lone full stop.
string(REPLACE "\n\n" "\n.\n" _terms "${_terms}")
string(REPLACE "\n" "\n " _terms "${_terms}")
set(VELMOR_LICENCE_TERMS " ${_terms}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright.in ${VELMOR_PACKAGE_DOC_DIR}/copyright @ONLY)

add_custom_command(OUTPUT ${VELMOR_PACKAGE_DOC_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DGZIP=${VELMOR_GZIP} -DFROM=${CMAKE_CURRENT_SOURCE_DIR}/packaging -DPATTERN=changelog
          -DTO=${VELMOR_PACKAGE_DOC_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/Gzip.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog ${CMAKE_CURRENT_SOURCE_DIR}/cmake/Gzip.cmake
  COMMENT "Compressing the changelog" VERBATIM)

set(VELMOR_PACKAGE_DOCS ${VELMOR_PACKAGE_DOC_DIR}/copyright ${VELMOR_PACKAGE_DOC_DIR}/changelog.gz)
