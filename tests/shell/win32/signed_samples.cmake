# The discovered signature tests need the signed samples made by shell.signed_samples.
foreach(test IN LISTS shell_tests_TESTS)
  if(test MATCHES "^SignedProgramTest\\.")
    set_tests_properties("${test}" PROPERTIES FIXTURES_REQUIRED signed_samples)
  endif()
endforeach()
