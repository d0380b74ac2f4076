# The concurrency tests under ThreadSanitizer: the HTTP client, telemetry, the token refresh
# and the runtime, many threads at once against the stand-in servers. Built from the folders
# these tests reach and nothing else (no windows, no pages), to keep the pass short in CI.
set(SORV_CONCURRENCY_FOLDERS ground platform settings logs net store audio auth)
set(SORV_CONCURRENCY_CORE_SOURCES ${CMAKE_SOURCE_DIR}/src/platform/linux/user_root_store.cpp)
foreach(folder ${SORV_CONCURRENCY_FOLDERS})
  file(GLOB folder_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  list(APPEND SORV_CONCURRENCY_CORE_SOURCES ${folder_sources})
endforeach()
add_library(sorv_concurrency_core STATIC ${SORV_CONCURRENCY_CORE_SOURCES})
target_include_directories(sorv_concurrency_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(sorv_concurrency_core PUBLIC sorv_deps)
sorv_warnings(sorv_concurrency_core)

add_executable(concurrency_tests
  unit/ground/runtime_test.cpp
  unit/net/http_test.cpp
  unit/net/telemetry_test.cpp
  unit/auth/session_test.cpp
  support/stand_in_server.cpp
  support/flac_decode.cpp
  support/test_support.cpp)
target_include_directories(concurrency_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(concurrency_tests PRIVATE SORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(concurrency_tests PRIVATE sorv_concurrency_core GTest::gtest GTest::gtest_main
  PkgConfig::HTTPLIB)
sorv_warnings(concurrency_tests)
gtest_discover_tests(concurrency_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS concurrency TIMEOUT 300)
