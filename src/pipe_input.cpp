#include "sources.hpp"

#include "descriptors.hpp"
#include "retry.hpp"
#include "turn.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// What an unprivileged process may make a pipe hold (fs.pipe-max-size).
constexpr int long_input_pipe_size = 1024 * 1024;

// preadv2's flag to take only what is there now (linux/fs.h).
constexpr int rwf_nowait = 0x08;

void close_both(int (&ends)[2])
{
    for (int& end : ends) {
        if (end >= 0)
            close(end);
        end = -1;
    }
}

// A private pipe, both ends above the standard descriptors. Returns 0, or
// the errno of the call that failed, with nothing left open.
int private_pipe(int (&ends)[2])
{
    int raw[2];
    if (pipe2(raw, O_CLOEXEC) != 0)
        return errno;
    ends[0] = above_stdio(raw[0]);
    ends[1] = above_stdio(raw[1]);
    if (ends[0] >= 0 && ends[1] >= 0)
        return 0;
    const int error = errno;
    close_both(ends);
    return error;
}

// Takes up to size bytes that are in the pipe now; 0 when none are, where a
// plain read would wait for bytes no one has looked at. preadv2 with
// RWF_NOWAIT says so by itself; a FIFO, or an older kernel or emulator,
// refuses it, and then the pipe is asked what it holds just before.
ssize_t take_now(int fd, char* into, size_t size)
{
    iovec where{into, size};
    const ssize_t got = syscall(SYS_preadv2, fd, &where, 1, -1L, -1L, rwf_nowait);
    if (got >= 0 || errno == EAGAIN)
        return got < 0 ? 0 : got;
    if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
        return -1;
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0)
        return -1;
    if (waiting == 0)
        return 0;
    const ssize_t read_now = read(fd, into, size);
    return read_now < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : read_now;
}

// Reads exactly count bytes of the private pipe, all there after the tee.
int read_copy(int fd, char* into, size_t count)
{
    for (size_t done = 0; done < count;) {
        const ssize_t got = restart([&] { return read(fd, into + done, count - done); });
        if (got <= 0)
            return got < 0 ? errno : EIO;
        done += static_cast<size_t>(got);
    }
    return 0;
}

} // namespace

// Without a private pipe there is no way to see a byte of the pipe without
// taking it, and the one that ends the number must stay. The turn matters
// less: where descriptors are short, it is what goes.
int PipeInput::start()
{
    if (const int error = private_pipe(copy_); error != 0)
        return error;
    turn_ = take_turn(fd_);
    return 0;
}

int PipeInput::look(Look& look)
{
    ssize_t got = retry(fd_, POLLIN, [&] { return tee(fd_, copy_[1], block_size, 0); });
    // tee also gives 0 when another reader emptied the pipe between the
    // kernel's look and its copy. Asked not to wait, it gives 0 only when no
    // writer is left and the pipe is empty: the end of the input.
    while (got == 0) {
        got = restart([&] { return tee(fd_, copy_[1], block_size, SPLICE_F_NONBLOCK); });
        if (got == 0) {
            look = {buffer_, 0};
            return 0;
        }
        if (got < 0 && errno == EAGAIN)
            got = retry(fd_, POLLIN, [&] { return tee(fd_, copy_[1], block_size, 0); });
    }
    if (got < 0)
        return errno;
    look = {buffer_, static_cast<size_t>(got)};
    return read_copy(copy_[0], buffer_, look.size);
}

// A pipe can only be looked at, then taken from: another reader may take in
// between. Without the turn, that may be another readint, converting the
// same bytes at the same time; so the converted bytes, and the byte that
// ended them, are looked at once more just before the take, and where they
// have moved on, nothing is taken and the conversion starts again from what
// is there. Every take is checked (take_checked).
int PipeInput::take(const Look& look, size_t converted)
{
    if (converted == block_size && !widen_tried_)
        widen();
    if (turn_ < 0 && !still_there(look, converted))
        return taken_any_ ? taken_by_another : moved_on;
    const int error = take_checked(look.data, converted, scratch_, take_now, fd_);
    taken_any_ = taken_any_ || converted > 0;
    return error;
}

// Whether the pipe still begins with the converted bytes and the byte that
// ended them, if one did, as they were looked at.
bool PipeInput::still_there(const Look& look, size_t converted)
{
    const size_t wanted = converted < look.size ? converted + 1 : converted;
    if (wanted == 0)
        return true;
    const ssize_t got = restart([&] { return tee(fd_, copy_[1], wanted, SPLICE_F_NONBLOCK); });
    if (got <= 0)
        return false;
    // What was copied is read whatever it is, so the private pipe is empty.
    return read_copy(copy_[0], scratch_, static_cast<size_t>(got)) == 0 &&
        static_cast<size_t>(got) == wanted && same(scratch_, look.data, wanted);
}

// A full pipe that holds no end of the number means a long input. Through a
// pipe of the default size it goes in lock-step, the writer waiting for us to
// take a block and we for it to write the next; a larger pipe lets it write
// ahead while we scan. Only the speed depends on it, so a refusal is no error.
void PipeInput::widen()
{
    widen_tried_ = true;
    const int size = fcntl(fd_, F_GETPIPE_SZ);
    if (size > 0 && size < long_input_pipe_size && fcntl(fd_, F_SETPIPE_SZ, long_input_pipe_size) >= 0)
        size_before_ = size;
}

// The kernel refuses the old capacity back while the pipe holds more than
// fits in it; then the pipe stays wide.
int PipeInput::finish(int error)
{
    if (size_before_ > 0)
        (void)fcntl(fd_, F_SETPIPE_SZ, size_before_);
    end_turn(turn_);
    close_both(copy_);
    return error;
}
