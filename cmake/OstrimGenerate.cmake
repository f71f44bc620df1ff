# ostrim_generate(TARGET target FILES a.oidl [b.oidl...]
#                 [INCLUDE_PATHS dir...] [OUT_DIR dir] [MOCKS])
#
# Runs ostrim-gen at build time for each description file and adds the
# generated a.h and a.cpp to `target`, with the output folder on its include
# path (PUBLIC, so that targets linking it include "a.h" too). The command
# runs again when a description or a file it imports changes, or when
# ostrim-gen itself does. Imports are looked up beside the importing file,
# then in INCLUDE_PATHS; list every file the target needs code for in FILES
# (imported files included). MOCKS also writes a_mock.h, GoogleMock classes
# of the interfaces (the target links GTest::gmock itself).
function(ostrim_generate)
  cmake_parse_arguments(OG "MOCKS" "TARGET;OUT_DIR" "FILES;INCLUDE_PATHS" ${ARGN})
  if(NOT OG_TARGET OR NOT OG_FILES)
    message(FATAL_ERROR "ostrim_generate needs TARGET and FILES")
  endif()
  if(OG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ostrim_generate: unknown arguments ${OG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT OG_OUT_DIR)
    set(OG_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/ostrim_generated/${OG_TARGET})
  endif()
  set(include_args "")
  foreach(dir IN LISTS OG_INCLUDE_PATHS)
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND include_args --include-path ${dir})
  endforeach()
  set(all_files "")
  foreach(file IN LISTS OG_FILES)
    get_filename_component(file ${file} ABSOLUTE)
    list(APPEND all_files ${file})
  endforeach()
  set(mock_args "")
  if(OG_MOCKS)
    set(mock_args --mocks)
  endif()
  file(MAKE_DIRECTORY ${OG_OUT_DIR})
  foreach(file IN LISTS all_files)
    get_filename_component(stem ${file} NAME_WE)
    set(header ${OG_OUT_DIR}/${stem}.h)
    set(source ${OG_OUT_DIR}/${stem}.cpp)
    set(depfile ${OG_OUT_DIR}/${stem}.d)
    set(mock "")
    if(OG_MOCKS)
      set(mock ${OG_OUT_DIR}/${stem}_mock.h)
    endif()
    # The depfile names the imports the tool read; older CMake with Makefiles
    # cannot read one, and then every listed file counts instead.
    if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.20 OR CMAKE_GENERATOR MATCHES "Ninja")
      set(depends ${file})
      set(depfile_args DEPFILE ${depfile})
    else()
      set(depends ${all_files})
      set(depfile_args "")
    endif()
    add_custom_command(
      OUTPUT ${header} ${source} ${mock}
      COMMAND OstrimLib::ostrim-gen --out ${OG_OUT_DIR} ${include_args} ${mock_args} --depfile ${depfile} ${file}
      DEPENDS ${depends} $<TARGET_FILE:OstrimLib::ostrim-gen>
      ${depfile_args}
      COMMENT "ostrim-gen ${stem}.oidl"
      VERBATIM)
    target_sources(${OG_TARGET} PRIVATE ${header} ${source} ${mock})
  endforeach()
  target_include_directories(${OG_TARGET} PUBLIC ${OG_OUT_DIR})
endfunction()
