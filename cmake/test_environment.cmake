# Settings every test runs with, however it is started (a test preset, `ctest --test-dir` by hand,
# an IDE): the service hosts resolve to this machine, so no test sends a name query to the
# machine's nameserver. The test presets set the same values; the test programs and scripts give
# themselves the service hosts when it is unset (tests/support/local_service_hosts.cpp), for runs
# without ctest.
set(NIMBRA_TEST_ENVIRONMENT "NIMBRA_TEST_SERVICE_HOSTS=localhost")
# Where the test programs list the cases they skipped (tests/support/skip_log.cpp).
set(NIMBRA_TEST_SKIP_LOG ${CMAKE_BINARY_DIR}/test-skips.txt)
list(APPEND NIMBRA_TEST_ENVIRONMENT "NIMBRA_TEST_SKIP_LOG=${NIMBRA_TEST_SKIP_LOG}")

# The Windows build's tests run under Wine in prefixes inside the build folder: one shared by the
# programs (cmake/wine-run) and one for the window tests, whose desktop needs a display. Both are
# removed at the start of every run (the fixture `wine_prefixes`, tests/CMakeLists.txt), so state
# an earlier or interrupted run left there (stand-ins in System32, registry entries) never
# reaches the next.
# A third, removed and made anew the same way, is for a program whose wineserver must start where
# the program runs, inside a network namespace of its own (cmake/wine-run-own-server).
if(WIN32)
  set(NIMBRA_WINEPREFIX_DIR ${CMAKE_BINARY_DIR}/wineprefix)
  set(NIMBRA_WINDOW_WINEPREFIX_DIR ${CMAKE_BINARY_DIR}/window-wineprefix)
  set(NIMBRA_OWN_SERVER_WINEPREFIX_DIR ${CMAKE_BINARY_DIR}/own-server-wineprefix)
  list(APPEND NIMBRA_TEST_ENVIRONMENT "NIMBRA_WINEPREFIX=${NIMBRA_WINEPREFIX_DIR}"
       "NIMBRA_WINDOW_WINEPREFIX=${NIMBRA_WINDOW_WINEPREFIX_DIR}"
       "NIMBRA_OWN_SERVER_WINEPREFIX=${NIMBRA_OWN_SERVER_WINEPREFIX_DIR}")
endif()

# Gives every test added so far in the calling folder the settings above; call it after the
# folder's last add_test and set_tests_properties (which would replace the list). Every test
# writes its skipped cases into the run's list; under Wine every test needs the fresh prefixes.
# The fixtures' own steps are left out of both.
function(nimbra_keep_tests_local)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  if(_tests)
    set_property(TEST ${_tests} APPEND PROPERTY ENVIRONMENT ${NIMBRA_TEST_ENVIRONMENT})
    list(FILTER _tests EXCLUDE REGEX "^test_skips_")
    if(_tests)
      set_property(TEST ${_tests} APPEND PROPERTY FIXTURES_REQUIRED test_skips)
    endif()
    if(WIN32)
      list(FILTER _tests EXCLUDE REGEX "^wine_prefixes_")
      if(_tests)
        set_property(TEST ${_tests} APPEND PROPERTY FIXTURES_REQUIRED wine_prefixes)
      endif()
      # Under ctest -j, the programs of the shared prefix put stand-ins into
      # its System32 and share its ProgramData, so they take turns; the window tests have a
      # prefix of their own (their lock, window_wineprefix) and run beside them.
      foreach(_test IN LISTS _tests)
        get_test_property(${_test} RESOURCE_LOCK _locks)
        if(NOT _locks MATCHES "window_wineprefix|wine_system32")
          set_property(TEST ${_test} APPEND PROPERTY RESOURCE_LOCK wine_system32)
        endif()
      endforeach()
    endif()
  endif()
endfunction()
