# bench_start starts client_bench_server (see bench_client.cmake).
target_compile_definitions(${name} PRIVATE
  BENCH_SERVER_PATH="$<TARGET_FILE:client_bench_server>")
add_dependencies(${name} client_bench_server)
