# The target machine as Debian's packages name it (dpkg's architecture):
# READINT_DEB_ARCHITECTURE, from the compiler's GNU triplet, as
# dpkg-architecture maps it. Left empty without dpkg-dev, and the .deb then
# names the build machine's, as cpack does by itself.
find_program(READINT_DPKG_ARCHITECTURE dpkg-architecture)
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
    OUTPUT_VARIABLE _triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
set(READINT_DEB_ARCHITECTURE "")
if(READINT_DPKG_ARCHITECTURE AND _triplet)
    execute_process(COMMAND ${READINT_DPKG_ARCHITECTURE} --host-type ${_triplet} --query DEB_HOST_ARCH
        OUTPUT_VARIABLE READINT_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT READINT_DEB_ARCHITECTURE AND CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "readint: no Debian architecture for the target \"${_triplet}\": "
        "dpkg-architecture (dpkg-dev) names it")
endif()
