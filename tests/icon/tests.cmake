# Included from the test loop with `dir` = tests/icon.
target_link_libraries(icon_tests PRIVATE icon_core)
