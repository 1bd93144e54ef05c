# Fails unless BINARY needs no shared library but those in ALLOWED, and,
# when ALLOWED is empty, has no program interpreter either: a static PIE that
# the kernel starts by itself; with INTERPRETER, it is the one that starts
# the program. The program must run without libstdc++, libm or libgcc_s in
# every build.
#   cmake -DBINARY=PATH [-DALLOWED=libc.so.6] [-DINTERPRETER=PATH] -P linkage.cmake
execute_process(COMMAND readelf --dynamic --program-headers --wide "${BINARY}"
    OUTPUT_VARIABLE about RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "readelf failed on ${BINARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]]*)\\]" entries "${about}")
set(needed "")
foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" library "${entry}")
    list(APPEND needed "${library}")
endforeach()
set(extra ${needed})
if(ALLOWED)
    list(REMOVE_ITEM extra ${ALLOWED})
endif()
if(extra)
    message(FATAL_ERROR "${BINARY} needs ${extra}; it may need only: ${ALLOWED}")
endif()
if(NOT ALLOWED AND about MATCHES "INTERP")
    message(FATAL_ERROR "${BINARY} names a program interpreter; it should be a static PIE")
endif()
if(INTERPRETER)
    if(NOT about MATCHES "\\[Requesting program interpreter: ([^]]*)\\]")
        message(FATAL_ERROR "${BINARY} names no program interpreter; it should name ${INTERPRETER}")
    elseif(NOT CMAKE_MATCH_1 STREQUAL INTERPRETER)
        message(FATAL_ERROR "${BINARY} is started by ${CMAKE_MATCH_1}, not ${INTERPRETER}")
    endif()
endif()
message(STATUS "${BINARY} needs: ${needed}")
