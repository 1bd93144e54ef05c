// What every kind of standard input offers the scan in input.cpp.
//
// Each kind is a class with four calls:
//   set_up()                    once, before the first look; 0 or an errno
//   look(Look&)                 the next bytes, without taking them where the
//                               kind allows; size 0 at the end of the input
//   take(look, converted)       takes the first `converted` bytes looked at,
//                               and says what it found (Take)
//   tear_down()                 undoes set_up, and gives back what is left
//                               to give; what it found (Take)
#pragma once

#include <stddef.h>
#include <stdint.h>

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

// What a take found.
enum class Found : uint8_t {
    as_looked,      // the bytes looked at, now taken
    moved_on,       // nothing taken: the input moved on since the look, so
                    // the conversion starts over from what is there now
    another_reader, // another reader took some of them first: what was taken
                    // is not what was converted
    error,          // a system call failed
};

struct Take {
    Found found = Found::as_looked;
    int error = 0; // the errno, where found is Found::error
};

inline Take failed(int error) { return {Found::error, error}; }
