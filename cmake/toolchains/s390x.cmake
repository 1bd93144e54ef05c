# IBM Z (Debian s390x), with Debian's cross compiler; the tests run under
# qemu-user. What the build needs:
#   dpkg --add-architecture s390x && apt-get update
#   apt-get install g++-s390x-linux-gnu qemu-user-static \
#       musl-dev:s390x libgtest-dev:s390x
set(READINT_CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(READINT_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
