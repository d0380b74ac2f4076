# The concurrency tests under ThreadSanitizer: the HTTP client, telemetry, the token refresh
# and the runtime, many threads at once against the stand-in servers. Only this program and
# the folder libraries it links (auth and what lies below it) are built in the pass: no
# features, no windows, no pages.
add_executable(concurrency_tests
  unit/ground/runtime_test.cpp
  unit/net/http_test.cpp
  unit/net/telemetry_test.cpp
  unit/auth/session_test.cpp
  support/stand_in_server.cpp
  support/stand_in_account.cpp
  support/flac_decode.cpp
  support/test_support.cpp)
target_include_directories(concurrency_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(concurrency_tests PRIVATE sorv_auth sorv_platform_memory
  GTest::gtest GTest::gtest_main PkgConfig::HTTPLIB PkgConfig::FLAC)
sorv_warnings(concurrency_tests)
sorv_unity(concurrency_tests)
gtest_discover_tests(concurrency_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS concurrency TIMEOUT 300)
