# Included from the test loop with `dir` = tests/kickstart (Windows only). kickstartS.exe is run
# for real, with a stand-in launcher that records how it was started.
add_executable(launcher_standin WIN32 ${CMAKE_SOURCE_DIR}/tests/kickstart/win32/LauncherStandIn.cpp)
target_link_libraries(launcher_standin PRIVATE launcher_core)
add_dependencies(kickstart_tests kickstart launcher_standin)
