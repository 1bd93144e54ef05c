// Record locks (fcntl(2)) that the tests and bench/crowd take themselves:
// the harness's one struct flock.
#pragma once

#include <sys/types.h>

namespace harness {

// Locks, or with F_UNLCK lets go of, the bytes from `start` on, `length` of
// them (0: to the end), with `command`: F_SETLK, F_OFD_SETLK... Returns
// whether it could. Safe between fork and exec.
bool lock(int fd, int command, short type, off_t start, off_t length);

} // namespace harness
