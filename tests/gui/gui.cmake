# Included from the top level on the Windows builds: the window tests. They need a display, so
# they run as one CTest test through tests/gui/gui-run.sh, which starts an Xvfb server and a Wine
# prefix of their own, runs the in-process window tests (gui_tests) and then launcher.exe as a
# player starts it (screenshots, a second instance), and keeps the screenshots under build/gui.
file(GLOB gui_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/gui/*_guitest.cpp")
add_executable(gui_tests ${gui_sources} "${CMAKE_SOURCE_DIR}/tests/gui/ScreenCapture.cpp")
target_link_libraries(gui_tests PRIVATE test_support ${GTEST_LIBS})
launcher_add_windows(gui_tests)
target_link_options(gui_tests PRIVATE -Wl,--file-alignment=4096)
add_test(NAME gui.windows
         COMMAND bash "${CMAKE_SOURCE_DIR}/tests/gui/gui-run.sh" "${CMAKE_BINARY_DIR}/gui"
                 $<TARGET_FILE:gui_tests> $<TARGET_FILE:launcher>)
# Its own display and prefix; launcher.exe holds the session's single-instance mutex meanwhile.
set_tests_properties(gui.windows PROPERTIES LABELS gui TIMEOUT 900 RESOURCE_LOCK orin_client)
# launcher.exe streams a small game from an empty folder with its window, against nginx serving a
# tree that cpktool made; a probe program looks at the streaming guard from outside.
add_executable(mutex_probe "${CMAKE_SOURCE_DIR}/tests/gui/MutexProbe.cpp")
target_link_libraries(mutex_probe PRIVATE launcher_core)
add_test(NAME gui.streaming
         COMMAND bash "${CMAKE_SOURCE_DIR}/tests/gui/streaming-run.sh" "${CMAKE_BINARY_DIR}/gui-streaming"
                 $<TARGET_FILE:launcher> $<TARGET_FILE:cpktool> $<TARGET_FILE:mutex_probe> "${ARTWORK_DIR}")
set_tests_properties(gui.streaming PROPERTIES LABELS gui TIMEOUT 600 RESOURCE_LOCK orin_client)
add_dependencies(gui_tests mutex_probe cpktool)
# The intro movies the build made read back as whole, valid movies of the pages' sizes.
add_test(NAME resources.intro_movies
         COMMAND python3 "${CMAKE_SOURCE_DIR}/resources/make-swf.py" --expect-frames 36 --check
                 "${ARTWORK_DIR}/intro1.swf" "${ARTWORK_DIR}/intro2.swf" "${ARTWORK_DIR}/intro3.swf" "${ARTWORK_DIR}/intro4.swf")
set_tests_properties(resources.intro_movies PROPERTIES LABELS gui TIMEOUT 60)
# icon.exe runs for real against a desktop that a stand-in program builds in a process of its own.
if(TARGET icon)
  add_executable(desktop_standin WIN32 "${CMAKE_SOURCE_DIR}/tests/gui/DesktopStandIn.cpp")
  target_link_libraries(desktop_standin PRIVATE comctl32 shell32)
  target_include_directories(desktop_standin PRIVATE "${CMAKE_SOURCE_DIR}")
  add_dependencies(gui_tests icon desktop_standin)
  # The 64-bit build also makes a 32-bit stand-in, so that icon.exe searches a desktop of the other
  # width (the test is skipped where 32-bit programs cannot run).
  find_program(I686_MINGW_CXX i686-w64-mingw32-g++)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND I686_MINGW_CXX)
    set(standin32 "${CMAKE_BINARY_DIR}/desktop_standin32.exe")
    add_custom_command(OUTPUT "${standin32}"
                       COMMAND "${I686_MINGW_CXX}" -std=c++17 -O2 -mwindows -static -DUNICODE -D_UNICODE
                               "-I${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests/gui/DesktopStandIn.cpp"
                               -o "${standin32}" -lcomctl32 -lshell32
                       DEPENDS "${CMAKE_SOURCE_DIR}/tests/gui/DesktopStandIn.cpp"
                       COMMENT "Building the 32-bit desktop stand-in")
    add_custom_target(desktop_standin32 DEPENDS "${standin32}")
    add_dependencies(gui_tests desktop_standin32)
  endif()
endif()
