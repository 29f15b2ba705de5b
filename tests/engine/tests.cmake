# Included from the test loop with `dir` = tests/engine.
# Tests that hold or wait on the game client's named mutex ("Orin_client") take turns: the mutex
# is shared by the whole log-on session, so one test's client would stop another test's update.
# The discovered tests are marked by a script that runs after the discovery at CTest time.
file(WRITE "${CMAKE_BINARY_DIR}/engine_locks.cmake"
     "foreach(test IN LISTS engine_tests_TESTS)\n"
     "  if(test MATCHES \"^(UpdateRunTest|GameClientTest)\\\\.\")\n"
     "    set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_LOCK orin_client)\n"
     "  endif()\n"
     "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_BINARY_DIR}/engine_locks.cmake")
