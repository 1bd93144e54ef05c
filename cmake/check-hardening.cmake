# Fails unless BINARY has its relocations bound at start-up (BIND_NOW), when
# BIND_NOW is ON, and readint's own compilation units, the SOURCES under
# SOURCE_DIR, were compiled with each of the flags in COMPILED_WITH: the
# hardening of cmake/hardening.cmake, as it reached the program. Other units
# (the C library's, a sanitizer's run-time) are none of its business.
#
# GCC records its options in each unit's DW_AT_producer; clang records only
# its version, so for clang's units the check is that the program calls the
# stack protector's __stack_chk_fail. A build without debug information is
# checked for BIND_NOW alone.
#   cmake -DBINARY=PATH -DBIND_NOW=ON|OFF "-DCOMPILED_WITH=FLAG;..."
#         "-DSOURCES=FILE;..." -DSOURCE_DIR=DIR -P check-hardening.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND readelf --dynamic --symbols --debug-dump=info --dwarf-depth=1 --wide "${BINARY}"
    OUTPUT_VARIABLE about ERROR_QUIET RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "readelf failed on ${BINARY}")
endif()
if(BIND_NOW AND NOT about MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND NOT about MATCHES "\\(FLAGS_1\\)[^\n]*NOW")
    message(FATAL_ERROR "${BINARY} does not bind its relocations at start-up (no BIND_NOW)")
endif()

# The units' names as the build records them, relative to SOURCE_DIR.
set(own "")
foreach(source IN LISTS SOURCES)
    file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
    list(APPEND own "${relative}")
endforeach()

# Each unit's top entry gives its producer, then its name.
string(REGEX MATCHALL "DW_AT_(producer|name)[^\n]*" attributes "${about}")
set(producer "")
set(found "")
set(by_clang "")
foreach(attribute IN LISTS attributes)
    if(attribute MATCHES "^DW_AT_producer[^:]*:.*\\): (.*)$")
        set(producer "${CMAKE_MATCH_1}")
        continue()
    endif()
    if(NOT producer OR NOT attribute MATCHES "^DW_AT_name[^:]*:.*\\): (\\./)?(.*)$")
        continue()
    endif()
    set(name "${CMAKE_MATCH_2}")
    set(unit_producer "${producer}")
    set(producer "")
    if(NOT name IN_LIST own)
        continue()
    endif()
    list(APPEND found "${name}")
    if(unit_producer MATCHES "clang version [0-9.]+$")
        list(APPEND by_clang "${name}")
        continue()
    endif()
    foreach(flag IN LISTS COMPILED_WITH)
        string(FIND "${unit_producer} " " ${flag} " at)
        if(at LESS 0)
            message(FATAL_ERROR "${BINARY}: ${name} was compiled without ${flag}: ${unit_producer}")
        endif()
    endforeach()
endforeach()

if(NOT found)
    message(STATUS "${BINARY}: BIND_NOW ${BIND_NOW}; no debug information, so no compile flags checked")
    return()
endif()
list(REMOVE_ITEM own ${found})
if(own)
    message(FATAL_ERROR "${BINARY}: no debug information for ${own}, though there is for ${found}")
endif()
if(by_clang AND COMPILED_WITH MATCHES "-fstack-protector" AND NOT about MATCHES " __stack_chk_fail(@[^\n]*)?\n")
    message(FATAL_ERROR "${BINARY}: clang's units call no __stack_chk_fail: no stack protector")
endif()
list(LENGTH found units)
list(LENGTH by_clang clang_units)
math(EXPR checked "${units} - ${clang_units}")
set(summary "${checked} of readint's ${units} units compiled with: ${COMPILED_WITH}")
if(clang_units)
    string(APPEND summary "; ${clang_units} by clang, which records no flags: the program calls the stack protector")
endif()
message(STATUS "${BINARY}: BIND_NOW ${BIND_NOW}; ${summary}")
