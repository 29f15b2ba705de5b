# The process tests start a real child program, built beside the test program for each target.
add_executable(env_child ${CMAKE_SOURCE_DIR}/tests/platform/EnvChild.cpp)
target_link_libraries(env_child PRIVATE launcher_core)
add_dependencies(platform_tests env_child)
target_compile_definitions(platform_tests PRIVATE
    ENV_CHILD_NAME="$<TARGET_FILE_NAME:env_child>"
    TEST_PROGRAM_NAME="$<TARGET_FILE_NAME:platform_tests>")
