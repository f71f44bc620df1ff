# bench_remote starts client_bench_server on a test host made by the remote
# tests' fixture script, whose client side it shares.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/remote/TestHosts.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/ProcFile.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/remote
  ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(${name} PRIVATE
  BENCH_SERVER_PATH="$<TARGET_FILE:client_bench_server>"
  TESTHOSTS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/remote/testhosts.sh")
add_dependencies(${name} client_bench_server)
