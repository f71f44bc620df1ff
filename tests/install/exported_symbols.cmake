# Fails when the shared object exports anything but the library's interface:
# names in namespace ostrim, the library's global classes and their type
# information, and the C entry points.
execute_process(COMMAND nm -D --defined-only -C ${LIBRARY}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed: ${err}")
endif()
set(classes "ostrim::|IIoDev|CPipe|CProcess|CProcessExitCode|CApiService|CApiClientInvoker")
set(allowed "^[0-9a-f]+ [A-Za-z] ((${classes})|(typeinfo for |typeinfo name for |vtable for )(${classes})|Ostrim_)")
string(REPLACE "\n" ";" lines "${out}")
set(bad "")
foreach(line ${lines})
  if(NOT line MATCHES "${allowed}")
    string(APPEND bad "  ${line}\n")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "symbols outside the interface are exported:\n${bad}")
endif()
