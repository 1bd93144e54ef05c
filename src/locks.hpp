// The system's side of the line in turn.cpp: the input's record locks, the
// holders of those locks, and sleeping until one ends. The kernel's are in
// locks.cpp; the line's unit tests give it a fake table instead.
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
bool room_beside(int fd, int more);

// What asking for the queue came to: the queue is an exclusive flock(2)
// of the input, through a description of readint's own.
enum class Queue : uint8_t {
    held,    // this readint holds it
    busy,    // another holds it; or, where readint waited, it still does after limit_ns
    refused, // the kernel or a filter refuses it
};

// Whether fd is of a file system whose locks are a server's (NFS, SMB and
// CIFS, 9P, FUSE), where flock may be a record lock in disguise, and a
// blocked lock waits on a clock of the client's; where that cannot be told.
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
// input's list (turn.cpp, premise 1).
Seen look(Locker by, off_t from, off_t to, LeftOut left_out);

// This process, as the pid of its own locks.
pid_t own_pid();

// Bits that another readint started at the same moment does not share.
uint64_t unshared_bits();

// Holders watched through descriptors that are readable once they have
// ended: the one waited for, and the one ahead of it.
struct Watch {
    pid_t pid = 0;
    int fd = -1; // -1 where it cannot be watched
    pid_t ahead_pid = 0;
    int ahead_fd = -1;
};

// How a wait ended.
enum class Waited : uint8_t {
    blind,  // the pause went by, and nothing would have shown the holder's end
    paused, // the pause went by, and the holder still runs
    ended,  // the holder has ended
    moved,  // the one ahead of the holder has ended
};

// Sleeps for pause_ns at the most, or until `holder` (a pid > 0) ends, or
// `ahead` does where it is a pid > 0; `watch` keeps the descriptors that
// show it from one wait to the next for the same holders. Where no
// descriptor can be had for the holder, or polled, the wait is blind, and
// says so, but a wait all the same.
Waited wait_for(Watch& watch, pid_t holder, pid_t ahead, int64_t pause_ns);

// What the input showed while a blind wait slept.
enum class Idle : uint8_t {
    unknown, // it had something to read, as a file always has: the pause went by
    came,    // it had nothing, and something came (or its end) before idle_ns was out
    stayed,  // it had nothing all idle_ns: no one could take a number meanwhile
};

// Sleeps for pause_ns, watching no one; where `input` (if >= 0) has nothing
// to read, for idle_ns instead, or until something comes to it.
Idle wait_blind(int input, int64_t pause_ns, int64_t idle_ns);

// Closes the watch's descriptors.
void stop_watching(Watch& watch);
