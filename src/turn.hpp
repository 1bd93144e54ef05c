// The turn that readint on one pipe or socket take, one after another.
//
// While one readint looks at a pipe or socket and takes its number, the
// others on it wait, so that no two convert the same bytes. They wait in
// line, kept by POSIX record locks (fcntl(2)) of bytes of the input far
// beyond any offset that a pipe or socket could mean. The line relies on
// these rules of the kernel's, and on no others:
//
// - F_GETLK reports one lock that stands in the way of the range asked
//   about: the first in the input's list, where each process's locks keep
//   the place its first one took, oldest first. It never reports the
//   asking process's own locks. F_OFD_GETLK reports those too, and never a
//   lock of the asking open file description.
// - Read locks stand side by side: many processes can lock one byte for
//   reading, and only a write lock stands in the way of a read lock. A read
//   lock needs the input open for reading, a write lock open for writing.
// - l_len 0 means "to the end": a range is never asked about with l_len 0
//   here, and a lock reported with it runs to the largest offset.
// - A process's locks stay across execve, and go when it closes any
//   descriptor of the input, or when it ends, however it ends, unless
//   another process shares its table of descriptors (clone's CLONE_FILES):
//   then when that one ends too. An open file description's locks go only
//   when its last descriptor closes.
// - F_SETLK answers a lock that another holds with EAGAIN.
#pragma once

#include "locks.hpp"

#include <sys/types.h>

// Where the line is kept. A readint choosing its place read-locks a
// choosing byte: the first of these that no write lock holds, as a rule
// the very first. Its place is a byte after them, after every place taken
// before. The byte between stays free, so that a readint's two locks stay
// two.
inline constexpr off_t line_choosing = off_t{1} << 62;
inline constexpr off_t line_last_choosing = line_choosing + 15;
inline constexpr off_t line_first_place = line_last_choosing + 2;
inline constexpr off_t line_last_place = largest_offset;

struct Turn {
    int input = -1;
    off_t place = 0; // locked: the turn is ours; 0 where readint goes alone
};

// Takes the turn of the input fd, waiting for everyone ahead in line, and
// for anyone else's lock in the line's range. Returns a turn whose place is
// 0 where the line cannot be kept: the kernel refuses the locks.
Turn take_turn(int fd);

// Ends the turn, if there is one: the next in line takes it.
void end_turn(Turn& turn);
