# Settings every test runs with, however it is started (a test preset, `ctest --test-dir` by hand,
# an IDE): the service hosts resolve to this machine, so no test sends a name query to the
# machine's nameserver. The test presets set the same values.
set(NIMBRA_TEST_ENVIRONMENT "NIMBRA_TEST_SERVICE_HOSTS=localhost")

# Gives every test added so far in the calling folder the settings above; call it after the
# folder's last add_test and set_tests_properties (which would replace the list).
function(nimbra_keep_tests_local)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  if(_tests)
    set_property(TEST ${_tests} APPEND PROPERTY ENVIRONMENT ${NIMBRA_TEST_ENVIRONMENT})
  endif()
endfunction()
