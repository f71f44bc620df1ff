# Runs in script mode: installs the library with its generator into a
# scratch prefix, generates Python with the installed ostrim-gen (which
# finds its Python emitter beside itself) and runs a client of the result
# against the installed ostrim_wire, imported from where it was installed.
cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file bin/ostrim-gen-python ${PYTHONDIR}/ostrim_wire.py)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the package lacks ${file}")
  endif()
endforeach()
file(READ ${prefix}/${LIBDIR}/cmake/OstrimLib/OstrimLibConfig.cmake config)
if(NOT config MATCHES "OstrimLib_PYTHONPATH")
  message(FATAL_ERROR "the package config does not name OstrimLib_PYTHONPATH")
endif()

# Only the installed tree: no PATH to the build, no copy of the module.
run(${CMAKE_COMMAND} -E env PATH=/usr/bin:/bin
  ${prefix}/bin/ostrim-gen --lang python --out ${WORK_DIR}/out ${DESCRIPTION})
file(WRITE ${WORK_DIR}/client.py "
import ostrim_wire, phonebook
assert ostrim_wire.__file__.startswith('${prefix}/'), ostrim_wire.__file__
entry = phonebook.Entry(name='Ada', number='1')
print(entry.kind.name, phonebook.PhonebookProxy.__name__)
")
run(${CMAKE_COMMAND} -E env PYTHONPATH=${WORK_DIR}/out:${prefix}/${PYTHONDIR}
  ${PYTHON} -B ${WORK_DIR}/client.py)
if(NOT last_output STREQUAL "mobile PhonebookProxy")
  message(FATAL_ERROR "unexpected output of the Python client: ${last_output}")
endif()
message(STATUS "Python from the installed tree: generated and imported")
