# The link of kalvoio.dll (the launcher of its link rule, cmake/windows.cmake):
# runs the link command given after "--", then writes the import library.
# The DLL exports its stdcall entries under plain names (INSCIO), while a
# caller compiled against include/kalvoio.h refers to the decorated name
# (_INSCIO@8); the linker's own import library knows only the plain names,
# so the one made here with dlltool --kill-at replaces it, mapping the one
# to the other. Also writes kalvoio.def, the exports with their
# decorations, as other tools want it to make an import library.
#   cmake -DEXPORTS_DEF=<ld's --output-def> -DDEF=<kalvoio.def>
#         -DDLLTOOL=<dlltool> -DDLL_NAME=kalvoio.dll -DIMPLIB=<kalvoio.dll.a>
#         -P make_implib.cmake -- <link command>

set(link "")
set(after FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 0 ${last})
  if(after)
    list(APPEND link "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(after TRUE)
  endif()
endforeach()
execute_process(COMMAND ${link} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "link of ${DLL_NAME} failed")
endif()
# The launcher wraps every command of the link rule. With Ninja that is the
# link alone; with the Makefile generator the rule first makes an archive of
# the objects (a "rm" and an "ar" command), and only the link itself, which
# writes EXPORTS_DEF, is followed by the import library.
string(FIND "${link}" "--output-def" at)
if(at EQUAL -1)
  return()
endif()

file(STRINGS ${EXPORTS_DEF} lines)
set(def "LIBRARY ${DLL_NAME}\nEXPORTS\n")
set(count 0)
foreach(line ${lines})
  if(line MATCHES "^[ \t]+[A-Za-z_][A-Za-z0-9_]* = ([A-Za-z_][A-Za-z0-9_]*@[0-9]+)")
    string(APPEND def "    ${CMAKE_MATCH_1}\n")
    math(EXPR count "${count} + 1")
  elseif(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)( @[0-9]+)?[ \t]*$")
    string(APPEND def "    ${CMAKE_MATCH_1}\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no exports in ${EXPORTS_DEF}")
endif()
file(WRITE ${DEF} "${def}")
execute_process(COMMAND ${DLLTOOL} --kill-at --input-def ${DEF}
                        --dllname ${DLL_NAME} --output-lib ${IMPLIB}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dlltool failed")
endif()
