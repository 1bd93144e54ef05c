# Hardening of what readint's build compiles and links itself, on unless the
# builder brings flags of their own:
#   -fstack-protector-strong  a canary in every function with an array or a
#                             local whose address is taken
#   -fstack-clash-protection  a large stack frame is probed page by page, so
#                             it cannot jump over the guard page
#   -D_FORTIFY_SOURCE=2       glibc's checked string and I/O calls, where
#                             the sizes are known (glibc only, optimised only:
#                             musl has no such checks)
#   -z relro -z now           relocations resolved at start-up (BIND_NOW) and
#                             their tables made read-only after (by glibc:
#                             musl's static start-up leaves them writable)
# Compile flags from the builder (CFLAGS and CXXFLAGS, as dpkg-buildflags
# gives them, or CMAKE_C_FLAGS and CMAKE_CXX_FLAGS) replace the compile flags
# here, and link flags (LDFLAGS, CMAKE_EXE_LINKER_FLAGS) the link flags.
#
# readint_harden(TARGET LINK) hardens TARGET, linked as LINK (cmake/libc.cmake).

include(CheckCCompilerFlag)
include(CheckLinkerFlag)

# Each flag only where the C driver compiles and links with it.
set(READINT_HARDENING_COMPILE "")
set(READINT_FORTIFY OFF)
if(CMAKE_C_FLAGS OR CMAKE_CXX_FLAGS)
    set(_compile "the builder's alone")
else()
    foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection)
        string(MAKE_C_IDENTIFIER "READINT_HAVE${flag}" _have)
        check_c_compiler_flag(${flag} ${_have})
        if(${_have})
            list(APPEND READINT_HARDENING_COMPILE ${flag})
        endif()
    endforeach()
    set(READINT_FORTIFY ON)
    list(JOIN READINT_HARDENING_COMPILE " " _compile)
    string(APPEND _compile " (and -D_FORTIFY_SOURCE=2 against glibc, optimised)")
endif()
set(READINT_HARDENING_LINK "")
if(CMAKE_EXE_LINKER_FLAGS)
    set(_link "the builder's alone")
else()
    check_linker_flag(C "LINKER:-z,relro,-z,now" READINT_HAVE_BIND_NOW)
    if(READINT_HAVE_BIND_NOW)
        set(READINT_HARDENING_LINK "LINKER:-z,relro,-z,now")
        set(_link "-z relro -z now")
    else()
        set(_link "none: the linker refused -z relro -z now")
    endif()
endif()
message(STATUS "readint: hardening: compile flags ${_compile}; link flags ${_link}")

function(readint_harden target link)
    target_compile_options(${target} PRIVATE ${READINT_HARDENING_COMPILE})
    if(READINT_FORTIFY AND NOT link MATCHES "^musl")
        # Undefined first: a compiler that defines it already would warn.
        target_compile_options(${target} PRIVATE
            "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    endif()
    target_link_options(${target} PRIVATE ${READINT_HARDENING_LINK})
endfunction()
