cmake_minimum_required(VERSION 3.20)
# Checks what a DLL needs at its load (objdump -p): only DLLs that every
# Windows has, so that an application needs no file beside it; and, where
# EXPORTS is given, that it exports exactly those names (a static library
# linked in must add none).
#   cmake -DOBJDUMP=... -DDLL=... [-DEXPORTS=a;b] -P check_dll.cmake

set(system_dlls kernel32.dll advapi32.dll msvcrt.dll ws2_32.dll secur32.dll
    shell32.dll crypt32.dll gdi32.dll user32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
if(NOT names)
  message(FATAL_ERROR "${DLL} imports nothing: not the dump expected")
endif()
set(imported "")
foreach(n ${names})
  string(REGEX REPLACE "DLL Name: " "" n "${n}")
  string(STRIP "${n}" n)
  string(TOLOWER "${n}" n)
  list(APPEND imported ${n})
  if(NOT n IN_LIST system_dlls)
    message(SEND_ERROR "${DLL} needs ${n}, which Windows does not carry")
  endif()
endforeach()
message(STATUS "${DLL} imports: ${imported}")

if(DEFINED EXPORTS)
  include(${CMAKE_CURRENT_LIST_DIR}/dll_exports.cmake)
  kalvoio_dll_exports("${dump}" ${DLL} exported)
  list(SORT exported)
  set(want ${EXPORTS})
  list(SORT want)
  if(NOT exported STREQUAL want)
    message(SEND_ERROR "${DLL} exports ${exported}, not ${want}")
  endif()
endif()
