#include "input.hpp"

#include "conversion.hpp"
#include "retry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One look's worth: a pipe's default capacity, and large enough that the
// system calls of a long run of blank lines cost little next to the scan.
constexpr size_t block_size = size_t{64} * 1024;

// Direct I/O wants memory, offsets and sizes aligned to the device's block;
// a page is as large as that gets.
constexpr size_t page_size = 4096;

// What an unprivileged process may make a pipe hold (fs.pipe-max-size).
constexpr int long_input_pipe_size = 1024 * 1024;

enum class Kind : uint8_t { file, pipe, socket, other };

// Standard input while the number is read from it: its kind, and what was
// set up to look at it.
struct Source {
    int fd;
    char* buffer; // block_size bytes, page-aligned
    Kind kind = Kind::other;

    // A file open for direct I/O is read at `offset`, which is where it is
    // left at the end.
    bool direct = false;
    off_t offset = 0;

    // A pipe is copied into a private pipe, and locked through an open file
    // description of our own; once widened, its capacity before is kept.
    int copy[2] = {-1, -1};
    int lock = -1;
    bool widen_tried = false;
    int size_before = 0;

    // A stream socket holds a record lock.
    bool locked = false;
};

// Bytes looked at; size 0 at the end of the input.
struct Look {
    const char* data = nullptr;
    size_t size = 0;
};

// Descriptors of our own live above 2: were standard output closed, one of
// ours given descriptor 1 would take the report that has to fail instead.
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

// Takes exactly count bytes from fd into buf, going on after a short read: a
// record, a signal or a slow writer may each cut one short. Fewer come only
// when the input ends first. Returns 0 or errno.
int take_exactly(int fd, char* buf, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t got = retry(fd, POLLIN, [&] { return read(fd, buf + done, count - done); });
        if (got < 0)
            return errno;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return 0;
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
    for (int& end : ends) {
        if (end >= 0)
            close(end);
        end = -1;
    }
    errno = saved;
    return false;
}

// Two readint on one pipe must not look at the same bytes. A flock(2) lock
// belongs to an open file description, which both share through their
// standard input; opening the pipe again through /proc gives one of our own,
// and non-blocking, that open cannot wait. Without it, we go on unlocked.
int lock_pipe(int fd)
{
    char path[32];
    (void)snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int lock = above_stdio(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (lock < 0)
        return -1;
    while (flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lock);
            return -1;
        }
    }
    return lock;
}

// Sets (F_WRLCK) or clears (F_UNLCK) a lock on the whole of fd. A socket
// cannot be opened again, but a record lock belongs to the process, so it
// keeps two readint apart on a socket they share.
bool record_lock(int fd, short type)
{
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &whole) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

bool is_stream_socket(int fd)
{
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

// Finds what kind of descriptor standard input is and sets up what looking
// at it needs. Returns 0 or errno; what it set up is undone by close_source.
int open_source(Source& in)
{
    struct stat about {};
    if (fstat(in.fd, &about) != 0)
        return errno;
    if (S_ISREG(about.st_mode) || S_ISBLK(about.st_mode)) {
        in.kind = Kind::file;
    } else if (S_ISFIFO(about.st_mode)) {
        // Without a private pipe there is no way to see a byte of the pipe
        // without taking it, and the one that ends the number must stay. The
        // lock matters less: where descriptors are short, it is what goes.
        in.kind = Kind::pipe;
        if (!private_pipe(in.copy))
            return errno;
        in.lock = lock_pipe(in.fd);
    } else if (S_ISSOCK(about.st_mode) && is_stream_socket(in.fd)) {
        in.kind = Kind::socket;
        in.locked = record_lock(in.fd, F_WRLCK);
    }
    return 0;
}

// Direct I/O refuses a read at an offset that is not aligned, as the last
// reader may have left it. Returns false, with errno set, unless fd is open
// for direct I/O and now read by whole blocks from where it stands.
bool start_direct(Source& in)
{
    const int flags = fcntl(in.fd, F_GETFL);
    if (flags < 0)
        return false;
    if ((flags & O_DIRECT) == 0) {
        errno = EINVAL;
        return false;
    }
    in.offset = lseek(in.fd, 0, SEEK_CUR);
    if (in.offset < 0)
        return false;
    in.direct = true;
    return true;
}

// A regular file or block device keeps its offset in the open file
// description, which the next reader shares: read ahead in large blocks,
// then seek back to just after the number.
int look_at_file(Source& in, Look& look)
{
    if (!in.direct) {
        const ssize_t got = retry(in.fd, POLLIN, [&] { return read(in.fd, in.buffer, block_size); });
        if (got >= 0) {
            look = {in.buffer, static_cast<size_t>(got)};
            return 0;
        }
        if (errno != EINVAL || !start_direct(in))
            return errno;
    }
    const off_t skip = in.offset % static_cast<off_t>(page_size);
    const ssize_t got =
        retry(in.fd, POLLIN, [&] { return pread(in.fd, in.buffer, block_size, in.offset - skip); });
    if (got < 0)
        return errno;
    look = {in.buffer + skip, got > skip ? static_cast<size_t>(got - skip) : 0};
    return 0;
}

// A pipe cannot seek, and a read takes what it reads. tee(2) copies what waits
// in the pipe into the private pipe without taking it, and we read the copy.
int look_at_pipe(Source& in, Look& look)
{
    const ssize_t got = retry(in.fd, POLLIN, [&] { return tee(in.fd, in.copy[1], block_size, 0); });
    if (got < 0)
        return errno;
    look = {in.buffer, static_cast<size_t>(got)};
    return take_exactly(in.copy[0], in.buffer, look.size);
}

// Gives the next bytes of the input to look at, without taking them where
// the kind of descriptor allows it. Returns 0 or errno.
int look_at(Source& in, Look& look)
{
    ssize_t got = 0;
    switch (in.kind) {
    case Kind::file:
        return look_at_file(in, look);
    case Kind::pipe:
        return look_at_pipe(in, look);
    case Kind::socket:
        got = retry(in.fd, POLLIN, [&] { return recv(in.fd, in.buffer, block_size, MSG_PEEK); });
        break;
    case Kind::other:
        // A terminal hands over a whole line and cannot be given back what
        // was read: the rest of the line goes with the number, as a person at
        // a shell expects. So does anything that can neither seek nor peek.
        got = retry(in.fd, POLLIN, [&] { return read(in.fd, in.buffer, block_size); });
        break;
    }
    if (got < 0)
        return errno;
    look = {in.buffer, static_cast<size_t>(got)};
    return 0;
}

// A full pipe that holds no end of the number means a long input. Through a
// pipe of the default size it goes in lock-step, the writer waiting for us to
// take a block and we for it to write the next; a larger pipe lets it write
// ahead while we scan. Only the speed depends on it, so a refusal is no error.
void widen(Source& in)
{
    in.widen_tried = true;
    const int size = fcntl(in.fd, F_GETPIPE_SZ);
    if (size > 0 && size < long_input_pipe_size && fcntl(in.fd, F_SETPIPE_SZ, long_input_pipe_size) >= 0)
        in.size_before = size;
}

// Of the `looked` bytes just looked at, the conversion took the first `took`:
// takes exactly those from the input and leaves the rest. Returns 0 or errno.
int take(Source& in, size_t looked, size_t took)
{
    switch (in.kind) {
    case Kind::file:
        if (in.direct) {
            in.offset += static_cast<off_t>(took);
            return 0;
        }
        if (took == looked)
            return 0;
        return lseek(in.fd, -static_cast<off_t>(looked - took), SEEK_CUR) < 0 ? errno : 0;
    case Kind::pipe:
        if (took == block_size && !in.widen_tried)
            widen(in);
        return take_exactly(in.fd, in.buffer, took);
    case Kind::socket:
        return take_exactly(in.fd, in.buffer, took);
    case Kind::other:
        return 0; // already taken
    }
    return 0;
}

// The one loop for every kind of input: look, convert, take what converted.
int scan(Source& in, Conversion& conversion)
{
    while (!conversion.ended()) {
        Look look;
        if (const int error = look_at(in, look); error != 0)
            return error;
        if (look.size == 0) {
            conversion.end();
            return 0;
        }
        const size_t took = conversion.feed(look.data, look.size);
        if (const int error = take(in, look.size, took); error != 0)
            return error;
    }
    return 0;
}

// Undoes what open_source set up, leaves the input just after what was taken,
// and gives back a pipe's capacity where the kernel allows it (not while it
// holds more than that). Returns error, or the errno of a failure here.
int close_source(Source& in, int error)
{
    if (in.direct && lseek(in.fd, in.offset, SEEK_SET) < 0 && error == 0)
        error = errno;
    if (in.size_before > 0)
        (void)fcntl(in.fd, F_SETPIPE_SZ, in.size_before);
    for (const int end : in.copy)
        if (end >= 0)
            close(end);
    if (in.lock >= 0)
        close(in.lock);
    if (in.locked)
        (void)record_lock(in.fd, F_UNLCK);
    return error;
}

} // namespace

int read_int(int fd, int& n)
{
    // Static: the same memory however long the input, none of it on a small
    // stack, and aligned as direct I/O wants it.
    alignas(page_size) static char buffer[block_size];
    Source in{fd, buffer};
    Conversion conversion;
    int error = open_source(in);
    if (error == 0)
        error = scan(in, conversion);
    error = close_source(in, error);
    if (conversion.matched())
        n = conversion.value();
    return error;
}
