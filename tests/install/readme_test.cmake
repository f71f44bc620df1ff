# Runs in script mode: follows the README on a fresh copy of the sources, as
# a new user would. Its set-up command, then its install command (with the
# prefix moved into a scratch directory), then a consumer built against what
# was installed. The commands are read from the README itself, so that the
# two cannot drift apart again.
cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE ${WORK_DIR})
set(clone ${WORK_DIR}/clone)
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    WORKING_DIRECTORY ${clone} OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# What a clone holds: the sources without any build tree.
file(MAKE_DIRECTORY ${clone})
file(GLOB entries RELATIVE ${OSTRIM_SOURCE_DIR} ${OSTRIM_SOURCE_DIR}/*)
foreach(entry ${entries})
  if(NOT entry STREQUAL "build" AND NOT entry STREQUAL ".git")
    file(COPY ${OSTRIM_SOURCE_DIR}/${entry} DESTINATION ${clone})
  endif()
endforeach()

file(READ ${clone}/README.md readme)
string(FIND "${readme}" "\n## Set-up" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md has no Set-up section")
endif()
string(SUBSTRING "${readme}" ${at} -1 setup_section)
if(NOT setup_section MATCHES "\n    ([^\n]+)\n")
  message(FATAL_ERROR "README.md's Set-up section shows no command")
endif()
set(setup "${CMAKE_MATCH_1}")
if(NOT readme MATCHES "`(cmake --install [^`]+)`")
  message(FATAL_ERROR "README.md shows no install command")
endif()
set(install "${CMAKE_MATCH_1}")
if(NOT install MATCHES "--prefix [^ ]+")
  message(FATAL_ERROR "README.md's install command names no prefix: ${install}")
endif()
string(REGEX REPLACE "--prefix [^ ]+" "--prefix ${prefix}" install "${install}")
message(STATUS "set-up: ${setup}")
message(STATUS "install: ${install}")

run(${CMAKE_COMMAND} -E env --unset=CMAKE_BUILD_TYPE OSTRIM_BUILD_JOBS=${JOBS} bash -c "${setup}")
run(bash -c "${install}")

run(${prefix}/bin/ostrim-call --version)
if(NOT last_output MATCHES "^ostrim-call \\(libOstrimLib ")
  message(FATAL_ERROR "unexpected ostrim-call --version: ${last_output}")
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)
if(NOT last_output MATCHES "consumer: 40 \\+ 2 = 42")
  message(FATAL_ERROR "unexpected output of the consumer: ${last_output}")
endif()
