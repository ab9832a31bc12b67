# The payload search's last place: <project>/resources/payload on the build machine. Real engine
# and tun2socks files can be dropped there by a developer; the demo payload goes beside the programs.
set(NIMBRA_PROJECT_DIR ${CMAKE_SOURCE_DIR} CACHE PATH "Project folder whose resources/payload the payload search tries last")
configure_file(${CMAKE_SOURCE_DIR}/cmake/project_dir.h.in ${NIMBRA_GENERATED_DIR}/nimbra/project_dir.h @ONLY)
