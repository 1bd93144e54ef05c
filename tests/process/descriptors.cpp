/*
 * Gives each descriptor one owner that closes it, and puts a poll before reads, so that a silent
 * peer ends in an exception and not in a hang. Writing tries first and polls only when the
 * descriptor is full. The limit covers each wait, not the whole transfer, so a slow but steady
 * peer may take longer in total.
 */
#include "descriptors.hpp"

#include "patience.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace harness {

Fd& Fd::operator=(Fd&& other) noexcept
{
    // Moving onto itself would otherwise close the descriptor and keep its dead number.
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd()
{
    if (fd_ >= 0)
        close(fd_);
}

int Fd::release()
{
    // The caller now owns the descriptor; the -1 left here keeps the destructor from closing it.
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void make_pipe(Fd& read_end, Fd& write_end)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        failed("pipe2");
    read_end = Fd(ends[0]);
    write_end = Fd(ends[1]);
}

Fd open_or_fail(const char* path, int flags)
{
    Fd fd(open(path, flags | O_CLOEXEC));
    if (fd.get() < 0)
        failed(std::string("open ") + path);
    return fd;
}

void wait_readable(int fd, std::string_view what)
{
    pollfd ready{fd, POLLIN, 0};
    for (;;) {
        const int got = poll(&ready, 1, static_cast<int>(patience.count()));
        // A hangup or an error counts as well as data, so the caller's next read does not block
        // but learns of the end.
        if (got > 0)
            return;
        if (got == 0)
            gave_up(what);
        if (errno != EINTR)
            failed("poll");
    }
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t put = write(fd, bytes.data(), bytes.size());
        if (put >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return false;
        pollfd room{fd, POLLOUT, 0};
        const int ready = poll(&room, 1, static_cast<int>(patience.count()));
        if (ready == 0)
            gave_up("room to write the input (is readint reading it?)");
        if (ready < 0 && errno != EINTR)
            failed("poll");
    }
    return true;
}

std::string drain(int fd)
{
    std::string all;
    char buf[65536];
    for (;;) {
        wait_readable(fd, "the end of what readint left or wrote");
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return all;
        all.append(buf, static_cast<std::size_t>(got));
    }
}

std::string read_until(int fd, std::string_view ending)
{
    std::string got;
    // The size is tested first, as the subtraction would wrap around and substr throw while less
    // than the ending has arrived. Only the very end of the text is compared: an ending with more
    // bytes after it in the same read does not stop the loop.
    while (got.size() < ending.size() || std::string_view(got).substr(got.size() - ending.size()) != ending) {
        // Rebuilt in each round, so that giving up shows what had arrived by then.
        std::string what = "\"";
        what.append(ending).append("\" after \"").append(got).push_back('"');
        wait_readable(fd, what);
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

} // namespace harness
