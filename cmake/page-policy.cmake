# The page's Content-Security-Policy lives in one file, config/content-security-policy.txt: both
# window hosts send it with every page file, and the page tests serve the page with the same text.
set(NIMBRA_PAGE_POLICY_FILE ${CMAKE_SOURCE_DIR}/config/content-security-policy.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NIMBRA_PAGE_POLICY_FILE})
file(READ ${NIMBRA_PAGE_POLICY_FILE} NIMBRA_PAGE_POLICY)
string(STRIP "${NIMBRA_PAGE_POLICY}" NIMBRA_PAGE_POLICY)
# One header line of plain printable text: nothing that could end the header or the C++ string.
if(NIMBRA_PAGE_POLICY STREQUAL "" OR NOT NIMBRA_PAGE_POLICY MATCHES "^[ -~]+$" OR NIMBRA_PAGE_POLICY MATCHES "[\"\\\\]")
  message(FATAL_ERROR "config/content-security-policy.txt: one line of printable ASCII without quotes or backslashes")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/page_policy.h.in ${NIMBRA_GENERATED_DIR}/nimbra/page_policy.h @ONLY)
