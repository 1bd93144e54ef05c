// Reading a pipe or FIFO through a private copy, and taking only what was seen.
#include "pipe_input.hpp"

#include "checked_take.hpp"
#include "retry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// What an unprivileged process may make a pipe hold (fs.pipe-max-size).
constexpr int long_input_pipe_size = 1024 * 1024;

// Reads exactly count bytes of the private pipe, all there already: count,
// or -1 with errno set (EIO where the copy ends short).
ssize_t read_copy(int fd, char* into, size_t count)
{
    for (size_t done = 0; done < count;) {
        const ssize_t got = repeat_if_interrupted([&] { return read(fd, into + done, count - done); });
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(count);
}

} // namespace

// Without a private pipe there is no way to see a byte of the pipe without
// taking it, and the one that ends the number must stay. It is made once the
// turn is readint's: waiting in line needs a descriptor of its own to watch
// the one ahead, and under a tight descriptor limit there is room for that
// only while the private pipe is not yet made.
Result PipeInput::set_up() { return pipe2(copy_, O_CLOEXEC) != 0 ? failed(errno) : Result{}; }

Result PipeInput::look(Look& look)
{
    ssize_t got = repeat_until_ready(fd_, POLLIN, [&] { return tee(fd_, copy_[1], block_size, 0); });
    // tee also gives 0 when another reader emptied the pipe between the
    // kernel's look and its copy. Asked not to wait, it gives 0 only when no
    // writer is left and the pipe is empty: the end of the input.
    while (got == 0) {
        got = repeat_if_interrupted([&] { return tee(fd_, copy_[1], block_size, SPLICE_F_NONBLOCK); });
        if (got == 0) {
            look = {buffer_, 0};
            return {};
        }
        if (got < 0 && errno == EAGAIN)
            got = repeat_until_ready(fd_, POLLIN, [&] { return tee(fd_, copy_[1], block_size, 0); });
    }
    if (got < 0 || read_copy(copy_[0], buffer_, static_cast<size_t>(got)) < 0)
        return failed(errno);
    look = {buffer_, static_cast<size_t>(got)};
    return {};
}

// Another reader may take between a look and a take: a readint without the
// turn, or any other program. So the converted bytes, and the byte that
// ended them, are looked at once more just before the take; where the pipe
// has moved on, nothing is taken, and the conversion starts again from what
// is there now. What is taken is checked all the same (checked_take.hpp).
Result PipeInput::take(const Look& look, size_t converted)
{
    if (converted == block_size && !widen_tried_)
        widen();
    if (!still_there(look, converted))
        return {taken_any_ ? Status::another_reader : Status::moved_on};
    const Result taken = take_checked(
        look.data, converted, scratch_, [&](char* into, size_t size) { return take_now(into, size); });
    taken_any_ = taken_any_ || converted > 0;
    return taken;
}

// Whether the pipe still begins with the converted bytes and the byte that
// ended them, if one did, as they were looked at.
bool PipeInput::still_there(const Look& look, size_t converted)
{
    const size_t wanted = converted < look.size ? converted + 1 : converted;
    if (wanted == 0)
        return true;
    const ssize_t got = repeat_if_interrupted([&] { return tee(fd_, copy_[1], wanted, SPLICE_F_NONBLOCK); });
    if (got <= 0)
        return false;
    // What was copied is read whatever it is, so the private pipe is empty.
    return read_copy(copy_[0], scratch_, static_cast<size_t>(got)) == got &&
        static_cast<size_t>(got) == wanted && same(scratch_, look.data, wanted);
}

// Moves up to size bytes that are in the pipe now into the private pipe,
// and reads them there: 0 when there are none, where a read would wait for
// bytes no one has looked at. It splits a record of a packet-mode pipe
// without losing the rest of it.
ssize_t PipeInput::take_now(char* into, size_t size)
{
    const ssize_t moved = splice(fd_, nullptr, copy_[1], nullptr, size, SPLICE_F_NONBLOCK);
    if (moved <= 0)
        return moved < 0 && errno == EAGAIN ? 0 : moved;
    return read_copy(copy_[0], into, static_cast<size_t>(moved));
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
Result PipeInput::tear_down()
{
    if (size_before_ > 0)
        (void)fcntl(fd_, F_SETPIPE_SZ, size_before_);
    for (int& end : copy_) {
        if (end >= 0)
            close(end);
        end = -1;
    }
    return {};
}
