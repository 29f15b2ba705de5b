# Included from the test loop with `dir` = tests/headcount.
target_link_libraries(headcount_tests PRIVATE headcount_core)
if(WIN32)
  # The program itself runs under Wine; a stand-in browser registered for it records the address
  # it would have opened.
  add_executable(browser_capture WIN32 ${CMAKE_SOURCE_DIR}/tests/headcount/win32/BrowserCapture.cpp)
  target_link_libraries(browser_capture PRIVATE launcher_core)
  target_link_libraries(headcount_tests PRIVATE headcount_survey ddraw)
  add_dependencies(headcount_tests headcount browser_capture)
endif()
