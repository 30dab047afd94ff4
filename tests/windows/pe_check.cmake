# A plug-in DLL exports ENTRYPOINT alone, undecorated, and imports only
# KERNEL32, USER32 and msvcrt: a host loads it on a bare Windows, and an
# i686 __stdcall slip (ENTRYPOINT@16) shows up here.
# Usage: cmake -DOBJDUMP=... -DLIBRARY=... -P pe_check.cmake
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${LIBRARY} failed: ${rc}")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
list(TRANSFORM imports REPLACE "DLL Name: " "")
list(TRANSFORM imports TOUPPER)
list(SORT imports)
if(NOT imports STREQUAL "KERNEL32.DLL;MSVCRT.DLL;USER32.DLL")
  message(FATAL_ERROR "imports are [${imports}], expected KERNEL32, msvcrt, USER32")
endif()

string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" exports "${table}")
list(TRANSFORM exports REPLACE "^\\[ *[0-9]+\\] " "")
if(NOT exports STREQUAL "ENTRYPOINT")
  message(FATAL_ERROR "exports are [${exports}], expected ENTRYPOINT alone")
endif()
message(STATUS "${LIBRARY}: exports ${exports}; imports ${imports}")
