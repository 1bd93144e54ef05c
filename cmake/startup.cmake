# Before anything is built, configure links a small program the way readint
# is linked (cmake/startup.c), with the same C library and flags, the
# builder's among them, and starts it: flags that make a program crash at
# start are found here rather than by its users. A flag known to do so is
# dropped, with a notice saying which and why:
#   -z pack-relative-relocs  packs the relative relocations as RELR, which a
#                            static start-up must apply itself; musl's does
#                            from 1.2.4, and a static PIE against Debian 12's
#                            musl 1.2.3 crashes at once.
# Any other failure stops configure with the program's end and the flags.
# A program for another machine is not started here: its tests start it
# under the emulator.
#
# readint_prove_start(LINK VAR) sets VAR to the link options that a target
# linked as LINK (cmake/libc.cmake) needs to start: empty, or what drops a
# flag. The answer is cached with what it was found for (compiler, flags,
# C library), so that configure links again only when one of them changes.

set(_readint_startup_source ${CMAKE_CURRENT_LIST_DIR}/startup.c)

# _readint_try_start(LINK EXTRA_LINK_OPTIONS RESULT_VAR): RESULT_VAR is
# "started", or what the program did instead. It is compiled and linked by
# the compiler itself, each flag where CMake's rules for C put it for
# readint: a try_run, a project of its own, takes three times as long.
function(_readint_try_start link extra result_var)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    separate_arguments(flags UNIX_COMMAND "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${config}}")
    if(CMAKE_SYSROOT)
        list(APPEND flags "${CMAKE_C_COMPILE_OPTIONS_SYSROOT}${CMAKE_SYSROOT}")
    endif()
    separate_arguments(link_flags UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${config}}")
    set(compile ${CMAKE_C_COMPILE_OPTIONS_PIE} ${READINT_HARDENING_COMPILE})
    set(link_options ${READINT_HARDENING_LINK})
    set(libraries "")
    if(link MATCHES "^musl")
        list(APPEND compile ${READINT_MUSL_COMPILE_OPTIONS})
        list(APPEND link_options ${READINT_MUSL_LINK_OPTIONS})
        set(libraries ${READINT_MUSL_LINK_LIBRARIES})
    elseif(link STREQUAL "glibc-static")
        list(APPEND link_options -static-pie)
    endif()
    list(APPEND link_options ${extra})
    # What LINKER: stands for, as GCC and clang both take it.
    list(TRANSFORM link_options REPLACE "^LINKER:" "-Wl,")

    set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/readint-startup)
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir})
    execute_process(COMMAND ${CMAKE_C_COMPILER} ${flags} ${compile} -o ${dir}/startup.o -c ${_readint_startup_source}
        RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(NOT failed)
        execute_process(COMMAND ${CMAKE_C_COMPILER} ${flags} ${link_flags} ${link_options} ${dir}/startup.o
                -o ${dir}/startup ${libraries}
            RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
    endif()
    if(failed)
        string(STRIP "${log}" log)
        set(${result_var} "does not even build: ${log}" PARENT_SCOPE)
        return()
    endif()
    execute_process(COMMAND ${dir}/startup RESULT_VARIABLE run OUTPUT_VARIABLE output ERROR_VARIABLE output
        TIMEOUT 30)
    file(REMOVE_RECURSE ${dir})
    string(STRIP "${output}" output)
    if(run STREQUAL "0" AND output STREQUAL "started")
        set(${result_var} started PARENT_SCOPE)
    elseif(run MATCHES "^[0-9]+$")
        set(${result_var} "ended with status ${run}, writing \"${output}\"" PARENT_SCOPE)
    else()
        set(${result_var} "crashed at start (${run})" PARENT_SCOPE)
    endif()
endfunction()

function(readint_prove_start link var)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    set(flags "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${config}} ${CMAKE_EXE_LINKER_FLAGS}")
    string(STRIP "${flags}" flags)
    set(proof "${CMAKE_C_COMPILER};${flags};${READINT_HARDENING_COMPILE};${READINT_HARDENING_LINK};${READINT_MUSL_LIB_DIR}")
    if(link STREQUAL "glibc")
        set(how "dynamically")
    elseif(link STREQUAL "glibc-static")
        set(how "as a static PIE against glibc")
    elseif(link STREQUAL "musl-dynamic")
        set(how "dynamically against musl")
    else()
        set(how "as a static PIE against musl")
    endif()

    # Once per configure for each link, and again only for other flags.
    get_property(said GLOBAL PROPERTY READINT_START_SAID_${link})
    if(NOT "${READINT_START_PROOF_${link}}" STREQUAL "${proof}")
        set(READINT_START_OPTIONS_${link} "")
        set(READINT_START_NOTICE_${link} "")
        if(CMAKE_CROSSCOMPILING)
            string(CONCAT READINT_START_NOTICE_${link} "readint: a program linked ${how} for "
                "${CMAKE_SYSTEM_PROCESSOR} is not started at configure: the tests start it under the emulator")
        else()
            _readint_try_start(${link} "" result)
            if(NOT result STREQUAL "started" AND flags MATCHES "(^|[^o])pack-relative-relocs")
                _readint_try_start(${link} LINKER:-z,nopack-relative-relocs packed)
                if(packed STREQUAL "started")
                    set(READINT_START_OPTIONS_${link} LINKER:-z,nopack-relative-relocs)
                    string(CONCAT READINT_START_NOTICE_${link} "readint: -z pack-relative-relocs dropped: "
                        "a program linked ${how} ${result} with it, as its C library's start-up does not "
                        "apply RELR relocations")
                    set(result started)
                endif()
            endif()
            if(NOT result STREQUAL "started")
                message(FATAL_ERROR "readint: a program linked ${how} with these flags ${result}, "
                    "and readint would too; flags: ${flags}")
            endif()
        endif()
        set(READINT_START_PROOF_${link} "${proof}" CACHE INTERNAL "What the start-up of the ${link} link was proven for")
        set(READINT_START_OPTIONS_${link} "${READINT_START_OPTIONS_${link}}" CACHE INTERNAL "")
        set(READINT_START_NOTICE_${link} "${READINT_START_NOTICE_${link}}" CACHE INTERNAL "")
    endif()
    if(NOT said)
        set_property(GLOBAL PROPERTY READINT_START_SAID_${link} ON)
        if(READINT_START_OPTIONS_${link})
            message(NOTICE "${READINT_START_NOTICE_${link}}")
        elseif(READINT_START_NOTICE_${link})
            message(STATUS "${READINT_START_NOTICE_${link}}")
        else()
            message(STATUS "readint: a program linked ${how} with these flags starts")
        endif()
    endif()
    set(${var} "${READINT_START_OPTIONS_${link}}" PARENT_SCOPE)
endfunction()
