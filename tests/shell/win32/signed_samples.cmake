# The discovered signature tests need the signed samples made by shell.signed_samples. This runs
# in CTest, where properties can only be set whole: keep the Wine fixture every Windows test has.
foreach(test IN LISTS shell_tests_TESTS)
  if(test MATCHES "^SignedProgramTest\\.")
    set_tests_properties("${test}" PROPERTIES FIXTURES_REQUIRED "wine;signed_samples")
  endif()
endforeach()
