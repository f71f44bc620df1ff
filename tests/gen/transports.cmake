# Generated code in use: the all-features interface served and called over
# every transport, and the Calculator's generated server compared byte for
# byte with the hand-written one. Included by this directory's CMakeLists.txt.
if(NOT COMMAND ostrim_generate)
  return()
endif()

# The server object, with the generated classes, for every server below.
add_library(gen_allfeatures STATIC AllFeaturesImpl.cpp)
ostrim_generate(TARGET gen_allfeatures FILES allfeatures.oidl)
target_include_directories(gen_allfeatures PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(gen_allfeatures PUBLIC OstrimLib)

add_executable(gen_allfeatures_server AllFeaturesServer.cpp)
target_link_libraries(gen_allfeatures_server PRIVATE gen_allfeatures)

# The plugin has a runtime copy of its own, as in the bridge tests, so that
# calls cross between two runtime instances: --exclude-libs keeps the copy's
# symbols out of its dynamic table, -Bsymbolic binds its references inside.
add_library(gen_allfeatures_plugin MODULE AllFeaturesPlugin.cpp AllFeaturesImpl.cpp)
ostrim_generate(TARGET gen_allfeatures_plugin FILES allfeatures.oidl)
target_include_directories(gen_allfeatures_plugin PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(gen_allfeatures_plugin PRIVATE OstrimLibStatic)
target_link_options(gen_allfeatures_plugin PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic)
set_target_properties(gen_allfeatures_plugin PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  PREFIX "")

ostrim_add_test(gen_transport_tests
  TransportsBody.cpp
  TransportsTest.cpp
  ../dll/DllTestUtil.cpp
  LIBS gen_allfeatures ${CMAKE_DL_LIBS})
target_include_directories(gen_transport_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/dll)
target_compile_definitions(gen_transport_tests PRIVATE
  ALLFEATURES_SERVER_PATH="$<TARGET_FILE:gen_allfeatures_server>"
  ALLFEATURES_PLUGIN_PATH="$<TARGET_FILE:gen_allfeatures_plugin>")
add_dependencies(gen_transport_tests gen_allfeatures_server gen_allfeatures_plugin)

# The same body against a server on a test host, through ssh.
ostrim_add_test(gen_transport_remote_tests
  TransportsBody.cpp
  TransportsRemoteTest.cpp
  ../remote/TestHosts.cpp
  LIBS gen_allfeatures
  LABELS slow remote
  TIMEOUT 240)
target_include_directories(gen_transport_remote_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/remote)
target_compile_definitions(gen_transport_remote_tests PRIVATE
  ALLFEATURES_SERVER_PATH="$<TARGET_FILE:gen_allfeatures_server>"
  TESTHOSTS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/remote/testhosts.sh")
add_dependencies(gen_transport_remote_tests gen_allfeatures_server)

# The hand-written Calculator server of before, kept to compare against.
if(TARGET calculator_server AND TARGET calculator_api)
  add_executable(gen_calculator_by_hand_server CalculatorByHandServer.cpp)
  target_link_libraries(gen_calculator_by_hand_server PRIVATE calculator_api)
  ostrim_add_test(gen_calculator_wire_tests CalculatorWireTest.cpp
    LIBS calculator_api calculator_gen)
  target_compile_definitions(gen_calculator_wire_tests PRIVATE
    GENERATED_SERVER_PATH="$<TARGET_FILE:calculator_server>"
    BY_HAND_SERVER_PATH="$<TARGET_FILE:gen_calculator_by_hand_server>"
    CALCULATOR_TRANSCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/calculator_transcript.txt")
  add_dependencies(gen_calculator_wire_tests calculator_server gen_calculator_by_hand_server)
endif()
