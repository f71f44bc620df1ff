# A plugin with its own static runtime copy, so that the benchmark's calls
# cross between two runtime instances.
add_library(bench_dll_plugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/dll_echo_plugin.cpp)
target_link_libraries(bench_dll_plugin PRIVATE OstrimLibStatic)
target_link_options(bench_dll_plugin PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic)
set_target_properties(bench_dll_plugin PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
add_dependencies(${name} bench_dll_plugin)
target_compile_definitions(${name} PRIVATE
  OSTRIM_BENCH_PLUGIN="$<TARGET_FILE:bench_dll_plugin>")
target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
