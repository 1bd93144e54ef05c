# Which C library readint is linked against, and how. Nothing here depends
# on what the build machine happens to have installed: the C library is
# chosen, and a chosen one that is missing stops configure.
#
# Start-up is most of what readint costs, and most of a small static
# program's start-up is its C library's. musl, made for static linking, starts
# in a fraction of the time glibc takes, so the presets link a static PIE
# against it. A plain configure builds what a distribution ships: a dynamic
# program against the system's C library. READINT_LINK ends up as one of:
#   musl          static PIE against musl (READINT_LIBC=musl)
#   musl-dynamic  dynamic PIE against musl's libc.so, started by musl's
#                 loader, as Alpine builds it (READINT_STATIC=OFF,
#                 READINT_LIBC=musl)
#   glibc-static  static PIE against glibc, where glibc has its start file
#                 (rcrt1.o) (READINT_STATIC=ON, READINT_LIBC=glibc)
#   glibc         dynamic, against the system's C library (the default)
#
# readint_link(TARGET LINK) builds and links TARGET that way, hardened as
# cmake/hardening.cmake says, once cmake/startup.cmake has started a program
# linked the same way.

include(${CMAKE_CURRENT_LIST_DIR}/hardening.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/startup.cmake)

set(READINT_LIBC glibc CACHE STRING "C library: glibc (the system's) or musl")
set_property(CACHE READINT_LIBC PROPERTY STRINGS glibc musl)
if(NOT READINT_LIBC MATCHES "^(glibc|musl)$")
    message(FATAL_ERROR "readint: READINT_LIBC=${READINT_LIBC} is neither glibc nor musl: "
        "the C library is chosen, never guessed from what is installed")
endif()

if(READINT_DEB_ARCHITECTURE AND CMAKE_CROSSCOMPILING)
    set(_musl_package musl-dev:${READINT_DEB_ARCHITECTURE})
    string(CONCAT _without_musl "or configure with -DREADINT_LIBC=glibc for a static PIE against glibc, "
        "or -DREADINT_STATIC=OFF -DREADINT_LIBC=glibc for a dynamic program")
else()
    set(_musl_package musl-dev)
    string(CONCAT _without_musl "or use the preset glibc (a static PIE against glibc) or dynamic "
        "(a dynamic program), which need no musl")
endif()
if(NOT READINT_STATIC AND READINT_LIBC STREQUAL "glibc")
    set(READINT_LINK glibc)
    message(STATUS "readint: dynamic, against the system's C library (READINT_STATIC=OFF)")
elseif(READINT_LIBC STREQUAL "glibc")
    # glibc starts a static PIE with rcrt1.o, which it does not build for
    # every machine (Debian's armhf and riscv64 have none). The driver names
    # the file by itself when it lacks it.
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=rcrt1.o
        OUTPUT_VARIABLE _glibc_rcrt1 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT IS_ABSOLUTE "${_glibc_rcrt1}" OR NOT EXISTS "${_glibc_rcrt1}")
        message(FATAL_ERROR "readint: READINT_LIBC=glibc, but this glibc has no rcrt1.o to start a static PIE; "
            "configure with -DREADINT_STATIC=OFF for the dynamic build")
    endif()
    set(READINT_LINK glibc-static)
    message(STATUS "readint: static PIE against glibc (READINT_LIBC=glibc)")
else()
    # Debian names musl's folders after the target's multiarch name, gnu made
    # musl: aarch64-linux-gnu gives aarch64-linux-musl, i386-linux-gnu
    # i386-linux-musl, arm-linux-gnueabihf arm-linux-musleabihf. musl's own
    # prefix holds the build machine's musl, so it counts only for a native
    # build; so do the system's folders, where musl is the system's C library
    # (Alpine): there /usr/lib/libc.so is musl's loader itself, which
    # glibc's never is.
    if(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^(.*)-linux-gnu(.*)$")
        set(_musl_triple ${CMAKE_MATCH_1}-linux-musl${CMAKE_MATCH_2})
    else()
        set(_musl_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)
    endif()
    # musl's name for the machine, in its loader's: ld-musl-ARCH.so.1.
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
        set(_musl_arch i386)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm64|aarch64)$")
        set(_musl_arch aarch64)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND _musl_triple MATCHES "hf$")
        set(_musl_arch armhf)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
        set(_musl_arch arm)
    elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "ppc64le")
        set(_musl_arch powerpc64le)
    else()
        set(_musl_arch ${CMAKE_SYSTEM_PROCESSOR})
    endif()
    set(READINT_MUSL_LOADER /lib/ld-musl-${_musl_arch}.so.1 CACHE FILEPATH
        "musl's dynamic loader, which starts the dynamic musl program (READINT_STATIC=OFF)")
    set(_musl_includes /usr/include/${_musl_triple})
    set(_musl_libs /usr/lib/${_musl_triple})
    if(NOT CMAKE_CROSSCOMPILING)
        list(APPEND _musl_includes /usr/lib/musl/include /usr/local/musl/include)
        list(APPEND _musl_libs /usr/lib/musl/lib /usr/local/musl/lib)
        get_filename_component(_system_libc /usr/lib/libc.so REALPATH)
        get_filename_component(_musl_loader ${READINT_MUSL_LOADER} REALPATH)
        if(EXISTS ${_musl_loader} AND _system_libc STREQUAL _musl_loader)
            list(APPEND _musl_includes /usr/include)
            list(APPEND _musl_libs /usr/lib)
        endif()
    endif()
    if(READINT_STATIC)
        set(_musl_needs rcrt1.o libc.a crti.o crtn.o)
        set(_musl_how "the presets' static PIE")
    else()
        set(_musl_needs Scrt1.o libc.so crti.o crtn.o)
        set(_musl_how "a dynamic program")
    endif()
    find_path(READINT_MUSL_INCLUDE_DIR NAMES stdio.h PATHS ${_musl_includes} NO_DEFAULT_PATH)
    list(GET _musl_needs 0 _musl_start)
    find_path(READINT_MUSL_LIB_DIR NAMES ${_musl_start} PATHS ${_musl_libs} NO_DEFAULT_PATH)
    list(JOIN _musl_libs ", " _musl_where)
    set(_musl_found ON)
    if(NOT READINT_MUSL_INCLUDE_DIR OR NOT READINT_MUSL_LIB_DIR)
        set(_musl_found OFF)
    endif()
    foreach(file IN LISTS _musl_needs)
        if(NOT EXISTS ${READINT_MUSL_LIB_DIR}/${file})
            set(_musl_found OFF)
        endif()
    endforeach()
    if(NOT _musl_found)
        message(FATAL_ERROR "readint: READINT_LIBC=musl (${_musl_how}), but musl was not found "
            "in ${_musl_where}: on Debian, apt-get install ${_musl_package}; ${_without_musl}")
    endif()
    if(NOT CMAKE_C_COMPILER_ID MATCHES "GNU|Clang" OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        message(FATAL_ERROR "readint: the musl link needs GCC or clang, not ${CMAKE_C_COMPILER_ID}; ${_without_musl}")
    endif()
    if(READINT_STATIC)
        set(READINT_LINK musl)
        message(STATUS "readint: static PIE against musl (${READINT_MUSL_LIB_DIR})")
    else()
        if(NOT CMAKE_CROSSCOMPILING AND NOT EXISTS ${READINT_MUSL_LOADER})
            message(FATAL_ERROR "readint: READINT_LIBC=musl with READINT_STATIC=OFF, but musl's loader "
                "${READINT_MUSL_LOADER} is missing: on Debian, apt-get install musl; ${_without_musl}")
        endif()
        # What the program will name: the library's own name for itself
        # (Alpine's libc.musl-ARCH.so.1), else the name it is linked by.
        set(READINT_MUSL_NEEDED libc.so)
        execute_process(COMMAND readelf --dynamic ${READINT_MUSL_LIB_DIR}/libc.so
            OUTPUT_VARIABLE _musl_dynamic ERROR_QUIET RESULT_VARIABLE _failed)
        if(NOT _failed AND _musl_dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]]+)\\]")
            set(READINT_MUSL_NEEDED ${CMAKE_MATCH_1})
        endif()
        set(READINT_LINK musl-dynamic)
        message(STATUS "readint: dynamic PIE against musl (${READINT_MUSL_LIB_DIR}, ${READINT_MUSL_LOADER})")
    endif()
endif()

# The dynamic build may need glibc's loader by name as well as libc.so.6:
# where the stack protector's guard is a variable (aarch64, armhf,
# riscv64), the loader holds it.
set(READINT_GLIBC_LOADER "")
if(READINT_LINK STREQUAL "glibc")
    execute_process(COMMAND ${CMAKE_C_COMPILER} "-###" -x c /dev/null
        ERROR_VARIABLE _driver OUTPUT_QUIET RESULT_VARIABLE _failed)
    if(NOT _failed AND _driver MATCHES "-dynamic-linker\"? +\"?([^ \"]+)")
        get_filename_component(READINT_GLIBC_LOADER ${CMAKE_MATCH_1} NAME)
    endif()
endif()

# What the musl link needs of the compiler: its own headers (<emmintrin.h>),
# the start and end files that run constructors, and libgcc. A compiler that
# lacks one answers with the bare name, which would fail only at the link.
if(READINT_LINK MATCHES "^musl")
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

    # The musl link as options, which readint_link gives a target and
    # cmake/startup.cmake its program alike.
    # Only musl's headers and the compiler's: a C++ library header, made for
    # glibc, is a compile error rather than a quiet dependency. (As options:
    # CMake drops the compiler's folder from include directories, taking it
    # for one the compiler searches anyway; each -isystem joined to its
    # folder, as CMake drops the second of two equal words.)
    set(READINT_MUSL_COMPILE_OPTIONS -nostdinc -isystem${READINT_MUSL_INCLUDE_DIR} -isystem${_musl_compiler_include})
    # A static PIE with musl's rcrt1.o, every file named: start files first,
    # then the objects, then the libraries and the end files. The linker is
    # told what -static-pie means, because some drivers (ARM's) take
    # -static-pie for a dynamic PIE. libgcc and libc.a are searched as a
    # group: ARM's libgcc calls raise() on a division by zero.
    if(READINT_LINK STREQUAL "musl")
        set(READINT_MUSL_LINK_OPTIONS -nostdlib LINKER:-Bstatic,-pie,--no-dynamic-linker,-z,text
            ${READINT_MUSL_LIB_DIR}/rcrt1.o ${READINT_MUSL_LIB_DIR}/crti.o ${_musl_compiler_crtbeginS_o})
        set(READINT_MUSL_LINK_LIBRARIES
            -Wl,--start-group ${READINT_MUSL_LIB_DIR}/libc.a ${_musl_compiler_libgcc} -Wl,--end-group
            ${_musl_compiler_crtendS_o} ${READINT_MUSL_LIB_DIR}/crtn.o)
    else()
        # The dynamic PIE the same way, with Scrt1.o, musl's libc.so by
        # -lc (a path would be what the program names, as Debian's has no
        # name of its own) and musl's loader to start it; libgcc static, so
        # that it needs no libgcc_s.
        set(READINT_MUSL_LINK_OPTIONS -nostdlib LINKER:-pie,-dynamic-linker,${READINT_MUSL_LOADER},-z,text
            ${READINT_MUSL_LIB_DIR}/Scrt1.o ${READINT_MUSL_LIB_DIR}/crti.o ${_musl_compiler_crtbeginS_o})
        set(READINT_MUSL_LINK_LIBRARIES
            -L${READINT_MUSL_LIB_DIR} -lc ${_musl_compiler_libgcc}
            ${_musl_compiler_crtendS_o} ${READINT_MUSL_LIB_DIR}/crtn.o)
    endif()
endif()

# CMake links a target of C++ objects by the C driver (LINKER_LANGUAGE C)
# with the libraries the C++ driver adds by itself but the C driver does
# not: -lstdc++ -lm. Only a linker that drops unused libraries
# (--as-needed, which not every toolchain passes) leaves them out of the
# program; told that C++ objects need nothing beyond what the C driver links,
# CMake names none, and the program needs only the C library.
set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})

function(readint_link target link)
    if(link MATCHES "^musl")
        target_compile_options(${target} PRIVATE ${READINT_MUSL_COMPILE_OPTIONS}
            $<$<COMPILE_LANGUAGE:CXX>:-nostdinc++>)
        target_link_options(${target} PRIVATE ${READINT_MUSL_LINK_OPTIONS})
        target_link_libraries(${target} PRIVATE ${READINT_MUSL_LINK_LIBRARIES})
    elseif(link STREQUAL "glibc-static")
        # Static PIE keeps address randomisation, and is safe with glibc
        # here: no name service, no locale, no dlopen.
        target_link_options(${target} PRIVATE -static-pie)
    elseif(NOT link STREQUAL "glibc")
        message(FATAL_ERROR "readint_link: ${link} is none of musl, musl-dynamic, glibc-static, glibc")
    endif()
    readint_harden(${target} ${link})
    readint_prove_start(${link} _start_options)
    target_link_options(${target} PRIVATE ${_start_options})
    if(NOT READINT_SANITIZE)
        # The C driver links: no libstdc++ or libgcc_s, even dynamically.
        set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    endif()
endfunction()
