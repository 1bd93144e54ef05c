// The system's side of the line in turn.cpp: the input's record locks and
// flocks, and this process. The kernel's are in locks.cpp; the line's unit
// tests give it a fake kernel instead (tests/fake_kernel.cpp).
#pragma once

#include <stdint.h>
#include <sys/types.h>

// What a read lock of one byte came to.
enum class Locked : uint8_t {
    yes,
    busy,    // a write lock holds the byte (EAGAIN)
    refused, // the kernel, a filter or a security module refuses such locks
};

// Whose this readint's locks of the line are: its process's (F_SETLK), or,
// where looks that leave out this process's locks are refused, those of an
// open file description of the input that it opened for itself and shares
// with no one (F_OFD_SETLK).
enum class Owner : uint8_t { process, description };

// How readint reaches the line: the descriptor its locks and looks go
// through, and whose its locks are.
struct Locker {
    int fd = -1;
    Owner owner = Owner::process;
};

// Takes a read lock of the byte at `at` for `by`'s owner.
Locked lock_byte(Locker by, off_t at);

// Lets go of the owner's locks of the bytes from `from` to `to`.
void unlock(Locker by, off_t from, off_t to);

// A description of the input `fd` of this readint's own, opened afresh
// through /proc, for a Locker of Owner::description; -1 where none can be
// had (no /proc, a socket, a refusal).
int open_own_description(int fd);

// Closes it, which lets go of every lock it holds, and, as closing any
// descriptor of a file does, of every record lock this process holds of it.
void close_own_description(int fd);

// Whether the descriptor limit leaves `more` descriptors above fd.
bool descriptors_to_spare(int fd, int more);

// What asking for the queue came to: the queue is an exclusive flock(2)
// of the input, through a description of readint's own.
enum class Queue : uint8_t {
    held,    // this readint holds it
    busy,    // another holds it; or, where readint waited, it still does after limit_ns
    refused, // the kernel or a filter refuses it
};

// Whether fd is of a file system whose locks a server keeps (NFS, SMB and
// CIFS, 9P, FUSE), where flock may be made a record lock and a blocked lock
// waits on a clock of the client's. True also where fstatfs fails.
bool on_a_network_file_system(int fd);

// Takes the queue where it is free; with limit_ns > 0, waits asleep in the
// kernel's queue of blocked flocks until it is, for limit_ns at the most.
Queue take_queue(int own, int64_t limit_ns);

// Lets go of it: the kernel wakes the next one asleep for it.
void leave_queue(int own);

// A record lock that someone holds, as a look reports it.
struct Lock {
    off_t first = 0;
    off_t last = 0;
    pid_t pid = 0; // the holder in this PID namespace: 0 where it is in none of
                   // ours, -1 for a lock of an open file description
};

// Whose locks a look leaves out. Through a description of readint's own,
// both are F_OFD_GETLK there: all but readint's own places and marks.
enum class LeftOut : uint8_t {
    this_process,     // F_GETLK: all but this process's own
    this_description, // F_OFD_GETLK: all but those of fd's open file
                      // description; made with F_GETLK where it is refused
};

// What a look found.
struct Seen {
    bool failed = false; // the look could not be made at all (errno says why)
    bool held = false;   // a lock stands in the way; then `lock` is it
    Lock lock;
};

// Looks for a lock in the way of a write lock of the bytes from `from` to
// `to` (from <= to), leaving out `left_out`: the first such lock in the
// input's list (K1 in turn.cpp).
Seen look(Locker by, off_t from, off_t to, LeftOut left_out);

// This process, as the pid of its own locks.
pid_t own_pid();

// The kernel's random bits of this exec, which another readint started at
// the same moment does not share.
uint64_t exec_random_bits();
