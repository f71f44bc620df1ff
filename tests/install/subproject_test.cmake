# Runs in script mode: configures, builds and runs the add_subdirectory
# consumer.
file(REMOVE_RECURSE ${WORK_DIR})
foreach(step
    "${CMAKE_COMMAND};-S;${SOURCE_DIR};-B;${WORK_DIR};-DOSTRIM_SOURCE_DIR=${OSTRIM_SOURCE_DIR};-DCMAKE_CXX_COMPILER=${CXX}"
    "${CMAKE_COMMAND};--build;${WORK_DIR};--parallel;4"
    "${WORK_DIR}/consumer")
  execute_process(COMMAND ${step} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${step}\n${out}\n${err}")
  endif()
endforeach()
if(NOT out MATCHES "consumer: 40 \\+ 2 = 42")
  message(FATAL_ERROR "unexpected output: ${out}")
endif()
