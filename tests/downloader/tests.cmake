# Included from the test loop with `dir` = tests/downloader.
# End-to-end downloads from a real nginx on 127.0.0.1: a native script starts it with a prefix,
# configuration and port of its own under the build folder (fixture setup) and stops it again
# (fixture cleanup); the test program, native or win32 under Wine, reads the port from that folder.
set(DOWNLOADER_NGINX_DIR "${CMAKE_BINARY_DIR}/nginx-downloader")
add_executable(downloader_nginx_tests "${dir}/nginx/NginxDownload.cpp")
target_link_libraries(downloader_nginx_tests PRIVATE test_support ${GTEST_LIBS})

add_test(NAME downloader.nginx.start COMMAND bash "${dir}/nginx_fixture.sh" start "${DOWNLOADER_NGINX_DIR}")
set_tests_properties(downloader.nginx.start PROPERTIES FIXTURES_SETUP downloader_nginx LABELS downloader
                     TIMEOUT 300)
add_test(NAME downloader.nginx.stop COMMAND bash "${dir}/nginx_fixture.sh" stop "${DOWNLOADER_NGINX_DIR}")
set_tests_properties(downloader.nginx.stop PROPERTIES FIXTURES_CLEANUP downloader_nginx LABELS downloader)

add_test(NAME downloader.nginx.download COMMAND downloader_nginx_tests)
set_tests_properties(downloader.nginx.download PROPERTIES FIXTURES_REQUIRED downloader_nginx LABELS downloader
                     TIMEOUT 1200 ENVIRONMENT "LAUNCHER_NGINX_DIR=${DOWNLOADER_NGINX_DIR}")
