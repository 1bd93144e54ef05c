# What every cross build with Debian's cross compilers shares. The file of
# each machine sets READINT_CROSS_TRIPLE (the compilers' prefix),
# CMAKE_SYSTEM_PROCESSOR, CMAKE_LIBRARY_ARCHITECTURE (Debian's multiarch
# name) and READINT_QEMU (the qemu-user program), then includes this one.
#
# Debian has two places for the target's files: the cross compiler's own
# folder, /usr/<triple>, holds its C library and C++ run-time; multiarch
# packages (musl-dev:arm64, libgtest-dev:arm64) install under /usr/lib/<name>
# and /usr/include/<name>, which find_* reaches through
# CMAKE_LIBRARY_ARCHITECTURE. Programs run on the build machine.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${READINT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${READINT_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${READINT_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The tests, and gtest_discover_tests, run the target's programs under
# qemu-user, started by name, so nothing on the machine needs changing (no
# binfmt_misc). -L gives qemu the cross compiler's loader and libraries for
# the dynamic programs: the tests themselves, and readint where it is
# dynamic. LD_LIBRARY_PATH keeps that loader to those libraries: through the
# build machine's /etc/ld.so.cache it would otherwise load another build of
# them where the machine has one (i386's in /lib32), which does not go with
# it (a forked child then spins for ever). No blank may appear in these
# words: the tests join them with blanks. Cached, so that a script can read
# it from the build folder, and a -D given for it wins.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${READINT_QEMU}-static
    -L /usr/${READINT_CROSS_TRIPLE} -E LD_LIBRARY_PATH=/usr/${READINT_CROSS_TRIPLE}/lib
    CACHE STRING "How the build machine runs the target's programs")
