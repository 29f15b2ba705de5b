# The start-up tests run a real child program as the old launcher and as its replacement.
add_executable(startup_test_child ${CMAKE_SOURCE_DIR}/tests/shell/StartupChild.cpp)
target_link_libraries(startup_test_child PRIVATE launcher_core)
add_dependencies(shell_tests startup_test_child)

# The signature tests check real Authenticode signatures. Certificates and the signed, unsigned
# and damaged copies of a sample program are made natively (openssl, osslsigncode) before the
# tests that need them run.
if(WIN32)
  add_executable(signature_sample ${CMAKE_SOURCE_DIR}/tests/shell/win32/SignatureSample.cpp)
  target_link_libraries(signature_sample PRIVATE launcher_core)
  add_dependencies(shell_tests signature_sample)
  add_test(NAME shell.signed_samples
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/shell/win32/make_signed_samples.sh
                   $<TARGET_FILE:signature_sample> ${CMAKE_BINARY_DIR}/codesign-fixtures)
  set_tests_properties(shell.signed_samples PROPERTIES FIXTURES_SETUP signed_samples LABELS shell TIMEOUT 300)
  # Runs after the discovered tests are added: they can only be marked then.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_SOURCE_DIR}/tests/shell/win32/signed_samples.cmake)
endif()
