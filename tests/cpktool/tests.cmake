# Included from the test loop with `dir` = tests/cpktool. The tool's commands are sources of the
# cpktool program, not of the core library: the tests compile them too.
target_sources(cpktool_tests PRIVATE "${CMAKE_SOURCE_DIR}/tools/cpktool/PackageTool.cpp")
