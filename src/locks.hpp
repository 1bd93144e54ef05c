// The locks of an input, as the line in turn.cpp uses them: the kernel's in
// locks.cpp, a fake table's in the line's unit test.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// The largest offset a lock can reach.
inline constexpr off_t largest_offset = (off_t{1} << 62) + ((off_t{1} << 62) - 1);
static_assert(sizeof(off_t) == 8, "the line's bytes are beyond any 32-bit offset");

// What a read lock of one byte came to.
enum class Locked : uint8_t {
    yes,
    busy,    // a write lock holds the byte (EAGAIN)
    refused, // the kernel, or a filter or security module, refuses such locks
};

Locked lock_byte(int fd, off_t at);

// Lets go of this process's locks of the bytes from `from` to `to`.
void unlock(int fd, off_t from, off_t to);

// This process, as the pid of its own locks.
pid_t own_pid();

// Whose locks a look leaves out.
enum class Besides : uint8_t {
    this_process,     // F_GETLK: all but this process's own
    this_description, // F_OFD_GETLK: all but those of fd's open file description
};

// A lock someone holds of the bytes first to last.
struct Held {
    bool held = false;
    off_t first = 0;
    off_t last = 0;
    pid_t pid = 0; // the holder, in this PID namespace; 0 where unseen, -1 for an open file description
};

// The first lock in the input's list that stands in the way of the bytes
// from `from` to `to` (from <= to), leaving out those of `besides`: none
// where found.held is false. Returns false, with errno set, where the look
// fails.
bool first_lock(int fd, off_t from, off_t to, Besides besides, Held& found);

// How a wait ended.
enum class Waited : uint8_t {
    unwatched, // the pause went by: the holder's end could not be watched
    paused,    // the pause went by, and the holder still runs
    ended,     // the holder has ended
};

// Sleeps until the holder of the lock ends, or for pause_ns at the most.
Waited wait_for(const Held& lock, int64_t pause_ns);
