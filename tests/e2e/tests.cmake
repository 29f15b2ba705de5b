# Included from the test loop with `dir` = tests/e2e.
# End-to-end updates: the console launcher (and on win32 launcher.exe) brings real installation
# folders up to date from a real nginx on 127.0.0.1. A native script starts nginx with a prefix,
# configuration, port and document root of its own under the build folder (fixture setup; on
# win32 it also signs a copy of launcher.exe) and stops it again (fixture cleanup).
set(E2E_FIXTURE_DIR "${CMAKE_BINARY_DIR}/e2e")
add_executable(e2e_mutex_holder "${dir}/MutexHolder.cpp")
target_link_libraries(e2e_mutex_holder PRIVATE launcher_core)
add_dependencies(e2e_tests e2e_mutex_holder launcher-cli cpktool)
if(WIN32)
  add_dependencies(e2e_tests launcher)
  set(E2E_LAUNCHER_ARG $<TARGET_FILE:launcher>)
else()
  set(E2E_LAUNCHER_ARG "")
endif()
add_test(NAME e2e.nginx.start COMMAND bash "${dir}/e2e_fixture.sh" start "${E2E_FIXTURE_DIR}" ${E2E_LAUNCHER_ARG})
set_tests_properties(e2e.nginx.start PROPERTIES FIXTURES_SETUP e2e_nginx LABELS e2e TIMEOUT 300)
add_test(NAME e2e.nginx.stop COMMAND bash "${dir}/e2e_fixture.sh" stop "${E2E_FIXTURE_DIR}")
set_tests_properties(e2e.nginx.stop PROPERTIES FIXTURES_CLEANUP e2e_nginx LABELS e2e)
# The discovered scenarios need the server (and on win32 Wine); they are marked once discovery
# has added them, by a script that runs after the discovery at CTest time. They take turns with
# every other test that holds or waits on the game client's named mutex ("Orin_client"), which the
# whole log-on session shares, and launcher.exe's single-instance mutex.
set(E2E_FIXTURES e2e_nginx)
if(WIN32)
  list(APPEND E2E_FIXTURES wine)
endif()
file(WRITE "${CMAKE_BINARY_DIR}/e2e_fixtures.cmake"
     "foreach(test IN LISTS e2e_tests_TESTS)\n"
     "  set_tests_properties(\"\${test}\" PROPERTIES FIXTURES_REQUIRED \"${E2E_FIXTURES}\" RESOURCE_LOCK orin_client LABELS e2e)\n"
     "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_BINARY_DIR}/e2e_fixtures.cmake")
