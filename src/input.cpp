#include "input.hpp"

#include "conversion.hpp"

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One read's worth: a pipe's default capacity, and large enough that the
// system calls of a long run of blank lines cost little next to the scan.
constexpr std::size_t block_size = std::size_t{64} * 1024;

// What an unprivileged process may make a pipe hold (fs.pipe-max-size).
constexpr int long_input_pipe_size = 1024 * 1024;

// Waits until fd has something to read, for a descriptor set non-blocking
// by whoever shares it with us. Returns false, with errno set, on failure.
bool wait_readable(int fd)
{
    pollfd want{fd, POLLIN, 0};
    for (;;) {
        if (poll(&want, 1, -1) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Runs a read-like call until it gives an answer: an interrupted call is made
// again, and one that would block waits for data first. Returns what the call
// returned, -1 with errno set on a real failure.
template <class Call>
ssize_t retry(int fd, Call call)
{
    for (;;) {
        const ssize_t got = call();
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_readable(fd))
            continue;
        return -1;
    }
}

// Takes count bytes from fd that have already been looked at, so they are
// there to be read. Returns 0 or errno.
int take(int fd, char* buf, std::size_t count)
{
    while (count > 0) {
        const ssize_t got = retry(fd, [&] { return read(fd, buf, count); });
        if (got < 0)
            return errno;
        if (got == 0)
            break; // another reader of the same pipe took them first
        count -= static_cast<std::size_t>(got);
    }
    return 0;
}

// A regular file or block device keeps its offset in the open file
// description, which the next reader (a later command of the same script)
// shares: read ahead in large blocks, then seek back to just after the number.
int scan_seekable(int fd, Conversion& conversion, char* buf)
{
    for (;;) {
        const ssize_t got = retry(fd, [&] { return read(fd, buf, block_size); });
        if (got < 0)
            return errno;
        if (got == 0) {
            conversion.end();
            return 0;
        }
        const std::size_t took = conversion.feed(buf, static_cast<std::size_t>(got));
        if (conversion.ended()) {
            const auto unread = static_cast<off_t>(static_cast<std::size_t>(got) - took);
            return lseek(fd, -unread, SEEK_CUR) < 0 ? errno : 0;
        }
    }
}

// Descriptors of our own live above 2: were standard output closed, a pipe
// given descriptor 1 would swallow the report that has to fail instead.
int above_stdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

// A private pipe, both ends above the standard descriptors. Returns false,
// with errno set and nothing left open, on failure.
bool private_pipe(int (&ends)[2])
{
    int raw[2];
    if (pipe2(raw, O_CLOEXEC) != 0)
        return false;
    ends[0] = above_stdio(raw[0]);
    ends[1] = above_stdio(raw[1]);
    if (ends[0] >= 0 && ends[1] >= 0)
        return true;
    const int saved = errno;
    for (const int end : ends)
        if (end >= 0)
            close(end);
    errno = saved;
    return false;
}

// A pipe cannot seek, and a read takes what it reads. tee(2) copies what waits
// in the pipe into a private pipe without taking it; we read the copy, and
// then take from the real pipe exactly the bytes the conversion took.
// Without a private pipe there is no way to see a byte of the pipe without
// taking it, and the one that ends the number must stay: that is a failure.
int scan_pipe(int fd, Conversion& conversion, char* buf)
{
    int look[2];
    if (!private_pipe(look))
        return errno;
    bool widened = false;
    int error = 0;
    while (error == 0 && !conversion.ended()) {
        const ssize_t got = retry(fd, [&] { return tee(fd, look[1], block_size, 0); });
        if (got < 0) {
            error = errno;
        } else if (got == 0) {
            conversion.end();
        } else if ((error = take(look[0], buf, static_cast<std::size_t>(got))) == 0) {
            const std::size_t took = conversion.feed(buf, static_cast<std::size_t>(got));
            error = take(fd, buf, took);
            // A full pipe that holds no end of the number means a long input.
            // Through a pipe of the default size it goes in lock-step, the
            // writer waiting for us to take a block and we for it to write the
            // next; a larger pipe lets it write ahead while we scan. Only the
            // speed depends on it, so a refusal is no error.
            if (!widened && took == block_size) {
                widened = true;
                (void)fcntl(fd, F_SETPIPE_SZ, long_input_pipe_size);
            }
        }
    }
    close(look[0]);
    close(look[1]);
    return error;
}

// A stream socket shows what is queued without taking it under MSG_PEEK; the
// converted bytes are then taken with a plain read.
int scan_socket(int fd, Conversion& conversion, char* buf)
{
    while (!conversion.ended()) {
        const ssize_t got = retry(fd, [&] { return recv(fd, buf, block_size, MSG_PEEK); });
        if (got < 0)
            return errno;
        if (got == 0) {
            conversion.end();
            return 0;
        }
        const std::size_t took = conversion.feed(buf, static_cast<std::size_t>(got));
        if (const int error = take(fd, buf, took); error != 0)
            return error;
    }
    return 0;
}

// A terminal hands over a whole line and cannot be given back what was read:
// the rest of the line goes with the number, as a person at a shell expects.
// So does anything else that can neither seek nor be looked at first.
int scan_plain(int fd, Conversion& conversion, char* buf)
{
    while (!conversion.ended()) {
        const ssize_t got = retry(fd, [&] { return read(fd, buf, block_size); });
        if (got < 0)
            return errno;
        if (got == 0)
            conversion.end();
        else
            conversion.feed(buf, static_cast<std::size_t>(got));
    }
    return 0;
}

bool is_stream_socket(int fd)
{
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

int scan(int fd, Conversion& conversion, char* buf)
{
    struct stat about {};
    if (fstat(fd, &about) != 0)
        return errno;
    if (S_ISREG(about.st_mode) || S_ISBLK(about.st_mode))
        return scan_seekable(fd, conversion, buf);
    if (S_ISFIFO(about.st_mode))
        return scan_pipe(fd, conversion, buf);
    if (S_ISSOCK(about.st_mode) && is_stream_socket(fd))
        return scan_socket(fd, conversion, buf);
    return scan_plain(fd, conversion, buf);
}

} // namespace

int read_int(int fd, int& n)
{
    char buf[block_size];
    Conversion conversion;
    const int error = scan(fd, conversion, buf);
    if (conversion.matched())
        n = conversion.value();
    return error;
}
