# Runs in script mode: installs the library into a scratch prefix, checks
# what the package holds, then builds and runs the same small program twice
# against it, as users would: with find_package(OstrimLib 0.1) and with
# pkg-config and a plain compiler line.
cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

function(expect_consumer_output program)
  run(${program})
  if(NOT last_output MATCHES "consumer: 40 \\+ 2 = 42")
    message(FATAL_ERROR "unexpected output of ${program}: ${last_output}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file ${DOCDIR}/LICENSE ${DOCDIR}/README.md ${DOCDIR}/docs/README.md include/ostrim/version.h
    ${LIBDIR}/pkgconfig/ostrimlib.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the package lacks ${file}")
  endif()
endforeach()

# The relative links of an installed page, outside its fenced code blocks.
function(relative_links page out)
  file(READ ${page} rest)
  set(prose "")
  while(TRUE)
    string(FIND "${rest}" "\n```" open)
    if(open EQUAL -1)
      string(APPEND prose "${rest}")
      break()
    endif()
    string(SUBSTRING "${rest}" 0 ${open} before)
    string(APPEND prose "${before}")
    math(EXPR after "${open} + 4")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    string(FIND "${rest}" "\n```" close)
    if(close EQUAL -1)
      message(FATAL_ERROR "${page}: a code block is not closed")
    endif()
    math(EXPR after "${close} + 4")
    string(SUBSTRING "${rest}" ${after} -1 rest)
  endwhile()
  # Square brackets would upset CMake's lists: mark each link without them.
  string(REPLACE "](" "<link>" prose "${prose}")
  string(REGEX MATCHALL "<link>[^)]*\\)" links "${prose}")
  set(targets "")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^<link>([^)#]*).*$" "\\1" target "${link}")
    if(target AND NOT target MATCHES "^[a-z]+:")
      list(APPEND targets ${target})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The installed README and guide: every page's links lead to a file of the
# package, as they do in the source tree.
file(GLOB pages ${prefix}/${DOCDIR}/README.md ${prefix}/${DOCDIR}/docs/*.md)
set(dead "")
foreach(page ${pages})
  relative_links(${page} targets)
  if(page MATCHES "/README.md$" AND NOT targets)
    message(FATAL_ERROR "no links found in ${page}")
  endif()
  get_filename_component(dir ${page} DIRECTORY)
  foreach(target ${targets})
    if(NOT EXISTS ${dir}/${target})
      string(APPEND dead "  ${page} -> ${target}\n")
    endif()
  endforeach()
endforeach()
if(dead)
  message(FATAL_ERROR "the installed guide has dead links:\n${dead}")
endif()

# Before 1.0 only the same minor version is compatible.
string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
math(EXPR next_minor "${minor} + 1")
math(EXPR next_major "${major} + 1")
set(requests "${major}.${minor}:1" "${VERSION}:1" "${major}.${next_minor}:0" "${next_major}.${minor}:0")
if(minor GREATER 0)
  # The case that tells the policies apart: an older minor release.
  math(EXPR previous_minor "${minor} - 1")
  if(major EQUAL 0)
    list(APPEND requests "${major}.${previous_minor}:0")
  else()
    list(APPEND requests "${major}.${previous_minor}:1")
  endif()
endif()
set(PACKAGE_FIND_NAME OstrimLib)
foreach(request IN LISTS requests)
  string(REPLACE ":" ";" request "${request}")
  list(GET request 0 PACKAGE_FIND_VERSION)
  list(GET request 1 expected)
  string(REPLACE "." ";" wanted "${PACKAGE_FIND_VERSION}.0")
  list(GET wanted 0 PACKAGE_FIND_VERSION_MAJOR)
  list(GET wanted 1 PACKAGE_FIND_VERSION_MINOR)
  list(GET wanted 2 PACKAGE_FIND_VERSION_PATCH)
  unset(PACKAGE_VERSION_COMPATIBLE)
  include(${prefix}/${LIBDIR}/cmake/OstrimLib/OstrimLibConfigVersion.cmake)
  if((expected AND NOT PACKAGE_VERSION_COMPATIBLE) OR (NOT expected AND PACKAGE_VERSION_COMPATIBLE))
    message(FATAL_ERROR "OstrimLib ${VERSION} answers a request for ${PACKAGE_FIND_VERSION} "
      "with compatible=${PACKAGE_VERSION_COMPATIBLE}")
  endif()
endforeach()

# The command-line client runs from the prefix (it finds the library there).
run(${prefix}/bin/ostrim-call --version)
if(NOT last_output STREQUAL "ostrim-call (libOstrimLib ${VERSION})")
  message(FATAL_ERROR "unexpected ostrim-call --version: ${last_output}")
endif()

# CMake consumer.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
expect_consumer_output(${WORK_DIR}/build/consumer)
message(STATUS "cmake consumer: ${last_output}")

# pkg-config consumer: only what pkg-config says, plus an rpath to the
# prefix's library directory since the prefix is not a system one.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs ostrimlib)
separate_arguments(pc_flags UNIX_COMMAND "${last_output}")
run(pkg-config --variable=libdir ostrimlib)
set(pc_libdir "${last_output}")
run(${CXX} -std=c++17 -Wall -Wextra -Wpedantic -Werror ${SOURCE_DIR}/main.cpp -o
  ${WORK_DIR}/consumer-pc ${pc_flags} -Wl,-rpath,${pc_libdir})
expect_consumer_output(${WORK_DIR}/consumer-pc)
message(STATUS "pkg-config consumer: ${last_output}")
