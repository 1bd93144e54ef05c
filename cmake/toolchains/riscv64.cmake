# 64-bit RISC-V (Debian riscv64), with Debian's cross compiler; the tests
# run under qemu-user. What the build needs:
#   apt-get install g++-riscv64-linux-gnu qemu-user-static googletest
# Debian 12 has neither musl nor GoogleTest for riscv64: readint is linked
# dynamically, and the riscv64 preset builds GoogleTest from the sources in
# the googletest package.
set(READINT_CROSS_TRIPLE riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_LIBRARY_ARCHITECTURE riscv64-linux-gnu)
set(READINT_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
