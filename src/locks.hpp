// The locks that make readint on one input take turns, so that no two look
// at the same bytes. They keep out only other readint; what readint takes is
// checked whatever the locks (see take_checked).
#pragma once

// A pipe's two locks; -1 where one could not be had.
struct PipeLocks {
    // A listening socket bound to an abstract name made from the pipe's
    // identity: readint of any user can take it, in the same network
    // namespace.
    int turn_socket = -1;
    // The pipe opened again through /proc, flock(2)ed: an open file
    // description of our own, as flock needs; only the pipe's owner (or
    // root) may open it.
    int locked_description = -1;
};

// Waits for both locks of the pipe on fd, each where it can be had.
PipeLocks lock_pipe(int fd);
void unlock_pipe(PipeLocks& locks);

// Sets or clears a POSIX record lock on the whole of fd: a socket cannot be
// opened again, but such a lock belongs to the process, so it keeps two
// readint apart on a socket they share. Returns whether it holds.
bool lock_records(int fd);
void unlock_records(int fd);
