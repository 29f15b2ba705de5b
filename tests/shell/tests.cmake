# The start-up tests run a real child program as the old launcher and as its replacement.
add_executable(startup_test_child ${CMAKE_SOURCE_DIR}/tests/shell/StartupChild.cpp)
target_link_libraries(startup_test_child PRIVATE launcher_core)
add_dependencies(shell_tests startup_test_child)
