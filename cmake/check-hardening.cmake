# Fails unless BINARY has its relocations bound at start-up (BIND_NOW), when
# BIND_NOW is ON, and, where GCC recorded its options in the debugging
# information, every C++ unit was compiled with each of the flags in
# COMPILED_WITH: the hardening of cmake/hardening.cmake, as it reached the
# program.
#   cmake -DBINARY=PATH -DBIND_NOW=ON|OFF "-DCOMPILED_WITH=FLAG;..." -P check-hardening.cmake
execute_process(COMMAND readelf --dynamic --debug-dump=info --wide "${BINARY}"
    OUTPUT_VARIABLE about ERROR_QUIET RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "readelf failed on ${BINARY}")
endif()
if(BIND_NOW AND NOT about MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND NOT about MATCHES "\\(FLAGS_1\\)[^\n]*NOW")
    message(FATAL_ERROR "${BINARY} does not bind its relocations at start-up (no BIND_NOW)")
endif()
string(REGEX MATCHALL "DW_AT_producer[^\n]*GNU C\\+\\+[^\n]*" units "${about}")
foreach(unit IN LISTS units)
    foreach(flag IN LISTS COMPILED_WITH)
        string(FIND "${unit}" " ${flag}" at)
        if(at LESS 0)
            message(FATAL_ERROR "${BINARY} has code compiled without ${flag}: ${unit}")
        endif()
    endforeach()
endforeach()
list(LENGTH units checked)
message(STATUS "${BINARY}: BIND_NOW ${BIND_NOW}; ${checked} C++ units compiled with: ${COMPILED_WITH}")
