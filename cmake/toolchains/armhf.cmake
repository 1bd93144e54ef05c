# 32-bit ARM with hardware floating point (Debian armhf), with Debian's
# cross compiler; the tests run under qemu-user. What the build needs:
#   dpkg --add-architecture armhf && apt-get update
#   apt-get install g++-arm-linux-gnueabihf qemu-user-static \
#       musl-dev:armhf libgtest-dev:armhf
set(READINT_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(READINT_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
