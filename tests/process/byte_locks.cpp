/*
 * Fills a struct flock from its arguments and applies it with a single fcntl(2) call.
 */
#include "byte_locks.hpp"

#include <fcntl.h>

namespace harness {

bool lock(int fd, int command, short type, off_t start, off_t length)
{
    // Zeroed, since the F_OFD_ commands demand an l_pid of 0.
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return fcntl(fd, command, &range) == 0;
}

} // namespace harness
