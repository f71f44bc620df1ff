# bench_pool starts pool_bench_server, through a pool and on its own.
add_executable(pool_bench_server ${CMAKE_CURRENT_SOURCE_DIR}/pool_bench_server.cpp)
target_link_libraries(pool_bench_server PRIVATE OstrimLib)
target_compile_definitions(${name} PRIVATE
  POOL_BENCH_SERVER_PATH="$<TARGET_FILE:pool_bench_server>")
add_dependencies(${name} pool_bench_server)
