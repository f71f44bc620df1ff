# bench_slurm starts client_bench_server on a test cluster made by the
# cluster tests' fixture script, whose client side it shares.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cluster/TestCluster.cpp
  ${PROJECT_SOURCE_DIR}/tests/remote/TestHosts.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/ProcFile.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cluster
  ${PROJECT_SOURCE_DIR}/tests/remote ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(${name} PRIVATE
  BENCH_SERVER_PATH="$<TARGET_FILE:client_bench_server>"
  TESTHOSTS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/remote/testhosts.sh"
  SLURMCLUSTER_SCRIPT="${PROJECT_SOURCE_DIR}/tests/cluster/slurmcluster.sh")
add_dependencies(${name} client_bench_server)
