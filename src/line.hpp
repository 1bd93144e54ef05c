// Where the line of readint on one input is kept: single bytes of the input
// from 2^62 up, far beyond any data, each held by a POSIX record lock
// (fcntl(2)). turn.cpp keeps the line; waiting.cpp, the tests and bench/
// read its layout here.
#pragma once

#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "the line's bytes are beyond any 32-bit offset");

// The largest offset a lock can reach.
inline constexpr off_t largest_offset = (off_t{1} << 62) + ((off_t{1} << 62) - 1);

// A readint that chooses its place marks it with a read lock of a choosing
// byte, the first of the 16 that no write lock holds. Its place is a byte
// after them. The byte between stays free, so that a mark and a place are
// always two locks.
inline constexpr off_t line_choosing = off_t{1} << 62;
inline constexpr off_t line_last_choosing = line_choosing + 15;
inline constexpr off_t line_first_place = line_last_choosing + 2;
inline constexpr off_t line_last_place = largest_offset;

// The mark in front of the line: a read lock of this byte, below the line
// and looked at only by the fast path, held by the one that holds the queue
// while those behind it sleep in the kernel's queue of flocks.
inline constexpr off_t line_front_mark = line_choosing - 2;
