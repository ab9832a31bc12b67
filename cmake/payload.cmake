# The payload search's last place: <project>/resources/payload on the build machine. Real engine
# and tun2socks files can be dropped there by a developer; the demo payload goes beside the programs.
# Only a developer build has it (NIMBRA_DEVELOPER_PAYLOAD_PLACES). A Windows program never gets the
# Linux folder it is built in: Windows would read "/work/..." as a folder on the current drive,
# which any user can create. A Windows developer build gets a project folder only when one is given
# as a Windows path (C:\... or \\server\...).
if(WIN32)
  set(NIMBRA_PROJECT_DIR "" CACHE STRING "Windows path of the project folder whose resources/payload the payload search tries last")
  if(NIMBRA_PROJECT_DIR AND NOT NIMBRA_PROJECT_DIR MATCHES "^([A-Za-z]:[\\\\/]|\\\\\\\\)")
    message(WARNING "NIMBRA_PROJECT_DIR is not a Windows path and is left out: ${NIMBRA_PROJECT_DIR}")
    set(NIMBRA_PROJECT_DIR "")
  endif()
else()
  set(NIMBRA_PROJECT_DIR ${CMAKE_SOURCE_DIR} CACHE PATH "Project folder whose resources/payload the payload search tries last")
endif()
if(NOT NIMBRA_DEVELOPER_PAYLOAD_PLACES)
  set(NIMBRA_PROJECT_DIR "")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/project_dir.h.in ${NIMBRA_GENERATED_DIR}/nimbra/project_dir.h @ONLY)
