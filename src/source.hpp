// What every kind of standard input offers the scan in input.cpp.
//
// Each kind is a class with four calls, each answering a Result. They are
// made in readint's turn of the input (input.cpp takes it):
//   set_up()                    once, before the first look
//   look(Look&)                 the next bytes, without taking them where the
//                               kind allows; size 0 at the end of the input
//   take(look, converted)       takes the first `converted` bytes looked at
//   tear_down()                 undoes set_up, and gives back what is left
//                               to give, such as a file's offset
#pragma once

#include "result.hpp"

#include <stddef.h>

// Bytes looked at: `size` of them at `data`.
struct Look {
    const char* data = nullptr;
    size_t size = 0;
};

// How much a look asks for: a pipe's default capacity, and large enough that
// the system calls of a long run of blank lines cost little next to the scan.
inline constexpr size_t block_size = size_t{64} * 1024;

// How the buffer looked into is aligned: 4 KiB, as much as direct I/O asks
// of memory (the kernel's dio_mem_align; before Linux 6.1 the device's
// logical block, no larger than a page).
inline constexpr size_t buffer_alignment = 4096;
