# 32-bit x86 (Debian i386), with Debian's cross compiler; the tests run
# under qemu-user. What the build needs:
#   dpkg --add-architecture i386 && apt-get update
#   apt-get install g++-i686-linux-gnu qemu-user-static \
#       musl-dev:i386 libgtest-dev:i386
set(READINT_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(READINT_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
