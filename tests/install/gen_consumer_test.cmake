# Runs in script mode: installs the library with its generator into a
# scratch prefix and builds the consumer of docs/generator.md against it,
# generating its code with the installed ostrim-gen through ostrim_generate.
cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file bin/ostrim-gen ${LIBDIR}/cmake/OstrimLib/OstrimGenerate.cmake include/ostrim/Generated.h)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the package lacks ${file}")
  endif()
endforeach()
run(${prefix}/bin/ostrim-gen --version)
if(NOT last_output STREQUAL "ostrim-gen ${VERSION}")
  message(FATAL_ERROR "unexpected ostrim-gen --version: ${last_output}")
endif()

# The guide shows the consumer's CMakeLists.txt as it is built here.
file(READ ${SOURCE_DIR}/CMakeLists.txt consumer_cmake)
file(READ ${GUIDE} guide)
string(FIND "${guide}" "${consumer_cmake}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${GUIDE} does not show ${SOURCE_DIR}/CMakeLists.txt as it is")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wshadow -Wpedantic -Werror")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/greeter)
if(NOT last_output STREQUAL "greeter: refused (empty)\ngreeter: Hello, world Hello, world")
  message(FATAL_ERROR "unexpected output of greeter: ${last_output}")
endif()

# A second build with nothing changed runs the generator no more; a changed
# description runs it again.
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
if(last_output MATCHES "ostrim-gen greeter")
  message(FATAL_ERROR "the generator ran again with nothing changed:\n${last_output}")
endif()
file(READ ${SOURCE_DIR}/greeter.oidl description)
file(COPY ${SOURCE_DIR}/ DESTINATION ${WORK_DIR}/source)
run(${CMAKE_COMMAND} -S ${WORK_DIR}/source -B ${WORK_DIR}/build2 -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build2)
string(REPLACE "times: i32 = 1" "times: i32 = 3" description "${description}")
file(WRITE ${WORK_DIR}/source/greeter.oidl "${description}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build2)
if(NOT last_output MATCHES "ostrim-gen greeter")
  message(FATAL_ERROR "the generator did not run for a changed description:\n${last_output}")
endif()

# And again for a changed import: greeter.oidl uses a struct of words.oidl.
file(WRITE ${WORK_DIR}/source/words.oidl "package hello;\nstruct Words { first: string; }\n")
string(REPLACE "package hello;" "package hello;\nimport \"words.oidl\";" description "${description}")
file(WRITE ${WORK_DIR}/source/greeter.oidl "${description}\nstruct Greeting { words: Words; }\n")
file(READ ${WORK_DIR}/source/CMakeLists.txt consumer_cmake)
string(REPLACE "FILES greeter.oidl" "FILES greeter.oidl words.oidl" consumer_cmake "${consumer_cmake}")
file(WRITE ${WORK_DIR}/source/CMakeLists.txt "${consumer_cmake}")
run(${CMAKE_COMMAND} -S ${WORK_DIR}/source -B ${WORK_DIR}/build2)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build2)
file(WRITE ${WORK_DIR}/source/words.oidl "package hello;\nstruct Words { first: string; second: string; }\n")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build2)
if(NOT last_output MATCHES "ostrim-gen greeter")
  message(FATAL_ERROR "the generator did not run for a changed import:\n${last_output}")
endif()
message(STATUS "generator consumer: built and ran")
