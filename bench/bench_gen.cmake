# The Calculator generated from its description beside the hand-written one,
# and the generator run on a description of 1,000 methods, written here.
if(NOT TARGET ostrim-gen)
  message(FATAL_ERROR "bench_gen needs ostrim-gen: configure with OSTRIM_BUILD_GEN=ON, "
    "or OSTRIM_BUILD_BENCH=OFF")
endif()
ostrim_generate(TARGET ${name} FILES ${PROJECT_SOURCE_DIR}/examples/calculator/calculator.oidl)
target_sources(${name} PRIVATE
  ${PROJECT_SOURCE_DIR}/examples/calculator/CalculatorServer.cpp
  ${PROJECT_SOURCE_DIR}/examples/calculator/CalculatorApi.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/examples)

set(big_oidl "${CMAKE_CURRENT_BINARY_DIR}/thousand.oidl")
set(big_text "// 1,000 methods, for the generator's own time.\npackage bench.big;\n\n")
string(APPEND big_text "struct Row {\n    id: i64;\n    name: string;\n    tags: list<string>;\n}\n\n")
string(APPEND big_text "error Failed {\n    code: i32;\n}\n\ninterface Big {\n")
foreach(i RANGE 999)
  string(APPEND big_text "    /// Method ${i}.\n")
  string(APPEND big_text "    M${i}(a: i64, text: string, row: Row, more: optional<list<Row>>) -> map<string, Row> throws Failed;\n")
endforeach()
string(APPEND big_text "}\n")
file(WRITE "${big_oidl}" "${big_text}")
add_dependencies(${name} ostrim-gen)
target_compile_definitions(${name} PRIVATE
  OSTRIM_GEN_PATH="$<TARGET_FILE:ostrim-gen>"
  THOUSAND_METHODS_OIDL="${big_oidl}"
  GEN_OUT_DIR="${CMAKE_CURRENT_BINARY_DIR}/thousand")
