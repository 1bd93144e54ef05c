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

# And as rpm names it: READINT_RPM_ARCHITECTURE, from the Debian name, for
# each of Debian's release architectures. i386 is i686 and armhf armv7hl,
# the baselines Debian builds them for. Left empty where there is no Debian
# name, and the .rpm then names the build machine's, as cpack does by itself.
set(_rpm_architectures amd64=x86_64 arm64=aarch64 armel=armv5tel armhf=armv7hl i386=i686
    mips64el=mips64el ppc64el=ppc64le riscv64=riscv64 s390x=s390x)
set(READINT_RPM_ARCHITECTURE "")
foreach(_pair IN LISTS _rpm_architectures)
    if(_pair MATCHES "^${READINT_DEB_ARCHITECTURE}=(.+)$")
        set(READINT_RPM_ARCHITECTURE ${CMAKE_MATCH_1})
    endif()
endforeach()
if(NOT READINT_RPM_ARCHITECTURE AND CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "readint: no rpm architecture for Debian's \"${READINT_DEB_ARCHITECTURE}\": "
        "add it to cmake/architecture.cmake")
endif()
