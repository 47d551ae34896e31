# The pinned engine archive, compiled in through a generated header.
if(NOT TAVRIN_ENGINE_ARCHIVE_SHA256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "TAVRIN_ENGINE_ARCHIVE_SHA256 must be lower-case hexadecimal")
endif()
string(LENGTH "${TAVRIN_ENGINE_ARCHIVE_SHA256}" TAVRIN_ENGINE_DIGEST_LENGTH)
if(NOT TAVRIN_ENGINE_DIGEST_LENGTH EQUAL 64)
  message(FATAL_ERROR "TAVRIN_ENGINE_ARCHIVE_SHA256 must have 64 hexadecimal digits")
endif()
if(NOT TAVRIN_ENGINE_ARCHIVE_URL MATCHES "^https://")
  message(FATAL_ERROR "TAVRIN_ENGINE_ARCHIVE_URL must be an https address")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/engine_archive_config.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/engine_archive_config.h @ONLY)
