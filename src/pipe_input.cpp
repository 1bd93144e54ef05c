#include "sources.hpp"

#include "descriptors.hpp"
#include "retry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// What an unprivileged process may make a pipe hold (fs.pipe-max-size).
constexpr int long_input_pipe_size = 1024 * 1024;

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
    for (int& end : ends) {
        if (end >= 0)
            close(end);
        end = -1;
    }
    return error;
}

// Takes up to size bytes that are in the pipe now; 0 when none are, where a
// plain read would wait for bytes no one has looked at.
ssize_t take_now(int fd, char* into, size_t size)
{
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0)
        return -1;
    return waiting == 0 ? 0 : read(fd, into, size);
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
// taking it, and the one that ends the number must stay. The locks matter
// less: where descriptors are short, they are what goes.
int PipeInput::start()
{
    if (const int error = private_pipe(copy_); error != 0)
        return error;
    locks_ = lock_pipe(fd_);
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

int PipeInput::take(const Look& look, size_t converted)
{
    if (converted == block_size && !widen_tried_)
        widen();
    return take_checked(look.data, converted, scratch_, take_now, fd_);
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
    unlock_pipe(locks_);
    for (int& end : copy_) {
        if (end >= 0)
            close(end);
        end = -1;
    }
    return error;
}
