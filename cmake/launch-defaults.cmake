# The built-in room ID and key live in one file, config/launch-defaults.json. The core and the
# page both take them from here at build time, so the values are never written twice.
set(NIMBRA_LAUNCH_DEFAULTS_FILE ${CMAKE_SOURCE_DIR}/config/launch-defaults.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NIMBRA_LAUNCH_DEFAULTS_FILE})
file(READ ${NIMBRA_LAUNCH_DEFAULTS_FILE} _nimbra_defaults_json)
string(JSON NIMBRA_DEFAULT_ROOM_ID GET "${_nimbra_defaults_json}" roomId)
string(JSON NIMBRA_DEFAULT_KEY_HEX GET "${_nimbra_defaults_json}" keyHex)
foreach(_value IN ITEMS "${NIMBRA_DEFAULT_ROOM_ID}" "${NIMBRA_DEFAULT_KEY_HEX}")
  if(NOT _value MATCHES "^[0-9A-Za-z]*$")
    message(FATAL_ERROR "config/launch-defaults.json: values must be plain letters and digits")
  endif()
endforeach()
set(NIMBRA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/launch_defaults.h.in
               ${NIMBRA_GENERATED_DIR}/nimbra/launch_defaults.h @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/launch-defaults.js.in
               ${NIMBRA_GENERATED_DIR}/ui/assets/launch-defaults.js @ONLY)
