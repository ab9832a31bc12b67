# The demo payload: the engine and tun2socks stand-ins, with a placeholder wintun.dll, laid out
# in bin/payload, the first place the payload search looks beside the programs. So the program
# built here starts and stops a stack without the real outside programs. Turn it off to try a
# real payload placed in <project>/resources/payload.
option(NIMBRA_DEMO_PAYLOAD "Lay out the stand-ins as the payload beside the programs" ON)

if(NIMBRA_DEMO_PAYLOAD AND TARGET fake_engine AND TARGET fake_tun2socks)
  set(_payload ${CMAKE_BINARY_DIR}/bin/payload)
  set(_placeholder ${CMAKE_BINARY_DIR}/demo-payload/wintun.dll)
  # The placeholder carries the stand-ins' marker (tests/fakes/common/stand_in_marker.h), so packaging
  # refuses it like the stand-in programs.
  # Written only when its text changes, so a configure does not lay the payload out again.
  file(CONFIGURE OUTPUT ${_placeholder} CONTENT "Placeholder: the tun2socks stand-in loads no driver library.
NIMBRA-STAND-IN: a test stand-in, not the real program
")
  add_custom_command(
    OUTPUT ${_payload}/tavrel/tavrel.exe ${_payload}/tun2socks/tun2socks.exe ${_payload}/tun2socks/wintun.dll
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_payload}/tavrel ${_payload}/tun2socks
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:fake_engine> ${_payload}/tavrel/tavrel.exe
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:fake_tun2socks> ${_payload}/tun2socks/tun2socks.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${_placeholder} ${_payload}/tun2socks/wintun.dll
    DEPENDS fake_engine fake_tun2socks ${_placeholder}
    COMMENT "Laying out the demo payload in bin/payload")
  add_custom_target(demo_payload ALL
    DEPENDS ${_payload}/tavrel/tavrel.exe ${_payload}/tun2socks/tun2socks.exe ${_payload}/tun2socks/wintun.dll)
endif()
