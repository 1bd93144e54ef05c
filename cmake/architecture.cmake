# The target machine as Debian's packages name it (dpkg's architecture),
# from its multiarch name: READINT_DEB_ARCHITECTURE, left empty for a machine
# not listed here, whose package then takes the build machine's.
set(READINT_DEB_ARCHITECTURE "")
foreach(pair IN ITEMS x86_64-linux-gnu=amd64 aarch64-linux-gnu=arm64 s390x-linux-gnu=s390x
        i386-linux-gnu=i386 arm-linux-gnueabihf=armhf arm-linux-gnueabi=armel
        riscv64-linux-gnu=riscv64 powerpc64le-linux-gnu=ppc64el mips64el-linux-gnuabi64=mips64el)
    string(REPLACE "=" ";" pair ${pair})
    list(GET pair 0 _multiarch)
    if(_multiarch STREQUAL "${CMAKE_LIBRARY_ARCHITECTURE}")
        list(GET pair 1 READINT_DEB_ARCHITECTURE)
    endif()
endforeach()
if(NOT READINT_DEB_ARCHITECTURE AND CMAKE_CROSSCOMPILING)
    message(STATUS "readint: no Debian architecture known for \"${CMAKE_LIBRARY_ARCHITECTURE}\"; "
        "the .deb would name the build machine's")
endif()
