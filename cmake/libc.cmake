# Which C library readint is linked against, and how.
#
# Start-up is most of what readint costs, and most of a small static
# program's start-up is its C library's. musl, made for static linking, starts
# in a fraction of the time glibc takes, so the static build uses it where it
# is installed. READINT_LINK ends up as one of:
#   musl          static PIE against musl
#   glibc-static  static PIE against glibc
#   glibc         dynamic, against glibc, as a distribution would ship it
#
# readint_link(TARGET LINK) builds and links TARGET that way.

set(READINT_LIBC auto CACHE STRING "C library of the static build: auto (musl where installed), musl or glibc")
set_property(CACHE READINT_LIBC PROPERTY STRINGS auto musl glibc)

# musl's headers, start files and libc.a, in the target's multiarch folders
# as Debian installs them, or under musl's own prefix.
set(_musl_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)
find_path(READINT_MUSL_INCLUDE_DIR NAMES stdio.h
    PATHS /usr/include/${_musl_triple} /usr/lib/musl/include /usr/local/musl/include
    NO_DEFAULT_PATH)
find_path(READINT_MUSL_LIB_DIR NAMES rcrt1.o
    PATHS /usr/lib/${_musl_triple} /usr/lib/musl/lib /usr/local/musl/lib
    NO_DEFAULT_PATH)
set(_musl_found OFF)
if(READINT_MUSL_INCLUDE_DIR AND READINT_MUSL_LIB_DIR
        AND EXISTS ${READINT_MUSL_LIB_DIR}/libc.a AND EXISTS ${READINT_MUSL_LIB_DIR}/crti.o
        AND EXISTS ${READINT_MUSL_LIB_DIR}/crtn.o
        AND CMAKE_C_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set(_musl_found ON)
endif()

if(NOT READINT_STATIC)
    if(READINT_LIBC STREQUAL "musl")
        message(FATAL_ERROR "READINT_LIBC=musl needs READINT_STATIC=ON: musl is linked statically")
    endif()
    set(READINT_LINK glibc)
    message(STATUS "readint: dynamic, against glibc")
elseif(READINT_LIBC STREQUAL "glibc")
    set(READINT_LINK glibc-static)
    message(STATUS "readint: static PIE against glibc (READINT_LIBC=glibc)")
elseif(_musl_found)
    set(READINT_LINK musl)
    message(STATUS "readint: static PIE against musl (${READINT_MUSL_LIB_DIR})")
elseif(READINT_LIBC STREQUAL "musl")
    message(FATAL_ERROR "READINT_LIBC=musl, but musl was not found (Debian: apt-get install musl-dev)")
else()
    set(READINT_LINK glibc-static)
    message(STATUS "readint: musl not found, so a static PIE against glibc, which takes longer "
        "to start; for musl, on Debian: apt-get install musl-dev")
endif()

# What the musl link needs of the compiler: its own headers (<emmintrin.h>),
# the start and end files that run constructors, and libgcc. A compiler that
# lacks one answers with the bare name, which would fail only at the link.
if(READINT_LINK STREQUAL "musl")
    foreach(item IN ITEMS include crtbeginS.o crtendS.o libgcc)
        if(item STREQUAL "libgcc")
            set(_ask -print-libgcc-file-name)
        else()
            set(_ask -print-file-name=${item})
        endif()
        execute_process(COMMAND ${CMAKE_C_COMPILER} ${_ask}
            OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _failed)
        if(_failed OR NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
            message(FATAL_ERROR "readint: ${CMAKE_C_COMPILER} ${_ask} gave \"${_path}\", not a file: "
                "the musl link needs the compiler's ${item}; configure with -DREADINT_LIBC=glibc to do without")
        endif()
        string(MAKE_C_IDENTIFIER ${item} _name)
        set(_musl_compiler_${_name} ${_path})
    endforeach()
endif()

function(readint_link target link)
    if(link STREQUAL "musl")
        # Only musl's headers and the compiler's: a C++ library header, made
        # for glibc, is a compile error rather than a quiet dependency.
        # (As options: CMake drops the compiler's folder from include
        # directories, taking it for one the compiler searches anyway.)
        target_compile_options(${target} PRIVATE -nostdinc $<$<COMPILE_LANGUAGE:CXX>:-nostdinc++>
            "SHELL:-isystem ${READINT_MUSL_INCLUDE_DIR}" "SHELL:-isystem ${_musl_compiler_include}")
        # The compiler driver links a static PIE with musl's rcrt1.o only when
        # told every file: start files first, then the objects, then the
        # libraries and the end files.
        target_link_options(${target} PRIVATE -static-pie -nostdlib
            ${READINT_MUSL_LIB_DIR}/rcrt1.o ${READINT_MUSL_LIB_DIR}/crti.o ${_musl_compiler_crtbeginS_o})
        target_link_libraries(${target} PRIVATE
            ${READINT_MUSL_LIB_DIR}/libc.a ${_musl_compiler_libgcc}
            ${_musl_compiler_crtendS_o} ${READINT_MUSL_LIB_DIR}/crtn.o)
    elseif(link STREQUAL "glibc-static")
        # Static PIE keeps address randomisation, and is safe with glibc
        # here: no name service, no locale, no dlopen.
        target_link_options(${target} PRIVATE -static-pie)
    elseif(NOT link STREQUAL "glibc")
        message(FATAL_ERROR "readint_link: ${link} is none of musl, glibc-static, glibc")
    endif()
    if(NOT READINT_SANITIZE)
        # The C driver links: no libstdc++ or libgcc_s, even dynamically.
        set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    endif()
endfunction()
