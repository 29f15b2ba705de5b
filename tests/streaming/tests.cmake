# Included from the test loop with `dir` = tests/streaming.
# A streaming installation filled from a real nginx on 127.0.0.1 serving a tree made by the
# publisher's server-tree step: a native script starts nginx with a prefix, configuration and
# port of its own under the build folder (fixture setup) and stops it again (fixture cleanup); the
# test program, native or Windows under Wine, reads the port from that folder.
set(STREAMING_NGINX_DIR "${CMAKE_BINARY_DIR}/nginx-streaming")
add_executable(streaming_nginx_tests "${dir}/nginx/NginxStreaming.cpp")
target_link_libraries(streaming_nginx_tests PRIVATE test_support ${GTEST_LIBS})

add_test(NAME streaming.nginx.start COMMAND bash "${dir}/nginx_fixture.sh" start "${STREAMING_NGINX_DIR}")
set_tests_properties(streaming.nginx.start PROPERTIES FIXTURES_SETUP streaming_nginx LABELS streaming TIMEOUT 120)
add_test(NAME streaming.nginx.stop COMMAND bash "${dir}/nginx_fixture.sh" stop "${STREAMING_NGINX_DIR}")
set_tests_properties(streaming.nginx.stop PROPERTIES FIXTURES_CLEANUP streaming_nginx LABELS streaming)

add_test(NAME streaming.nginx.fill COMMAND streaming_nginx_tests)
set_tests_properties(streaming.nginx.fill PROPERTIES FIXTURES_REQUIRED streaming_nginx LABELS streaming
                     TIMEOUT 600 ENVIRONMENT "LAUNCHER_NGINX_DIR=${STREAMING_NGINX_DIR}")

# The serve-tree command is a source of the cpktool program: its tests compile it in.
target_sources(streaming_tests PRIVATE "${CMAKE_SOURCE_DIR}/tools/cpktool/ServerTreeCommand.cpp")
