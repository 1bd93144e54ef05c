// Writing standard output whole, and keeping its first failure.
#include "output.hpp"

#include "retry.hpp"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

Result write_all(int fd, const char* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t put = repeat_until_ready(fd, POLLOUT, [&] { return ::write(fd, bytes, size); });
        if (put < 0)
            return failed(errno);
        if (put == 0)
            return failed(ENOSPC); // a write that takes nothing will not take the rest
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return {};
}

void Output::write(const char* bytes, size_t size)
{
    if (result_.ok())
        result_ = write_all(fd_, bytes, size);
}

void Output::print(const char* format, int value)
{
    // Room for a short format and the widest value, "-2147483648".
    char line[64];
    const int length = snprintf(line, sizeof line, format, value);
    if (length < 0 || static_cast<size_t>(length) >= sizeof line) {
        if (result_.ok())
            result_ = ::failed(length < 0 ? errno : EOVERFLOW);
        return;
    }
    write(line, static_cast<size_t>(length));
}

Result Output::close()
{
    // A close that is interrupted has still closed the descriptor on Linux.
    if (::close(fd_) != 0 && errno != EINTR && result_.ok())
        result_ = ::failed(errno);
    return result_;
}
