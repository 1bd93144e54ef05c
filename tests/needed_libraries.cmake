# Fails unless BINARY needs no shared library but the C library: the program
# must run without libstdc++, libm or libgcc_s, in its static and dynamic
# builds alike. Run as: cmake -DBINARY=PATH -P needed_libraries.cmake
execute_process(COMMAND readelf --dynamic "${BINARY}"
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "readelf failed on ${BINARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]]*)\\]" entries "${dynamic}")
set(needed "")
foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" library "${entry}")
    list(APPEND needed "${library}")
endforeach()
list(REMOVE_ITEM needed libc.so.6)
if(needed)
    message(FATAL_ERROR "${BINARY} needs ${needed} besides libc.so.6")
endif()
message(STATUS "${BINARY}: needs nothing but libc.so.6")
