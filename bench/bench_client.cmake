# bench_client starts client_bench_server through the process transport, and
# itself (with --pong) as the raw pipe floor; it parses XML with tinyxml2.
add_executable(client_bench_server ${CMAKE_CURRENT_SOURCE_DIR}/client_bench_server.cpp)
target_link_libraries(client_bench_server PRIVATE OstrimLib)
target_link_libraries(${name} PRIVATE tinyxml2::tinyxml2)
target_compile_definitions(${name} PRIVATE
  BENCH_SERVER_PATH="$<TARGET_FILE:client_bench_server>")
add_dependencies(${name} client_bench_server)
