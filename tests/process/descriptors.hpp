// Descriptors the tests hold, and reading and writing them with a limit.
#pragma once

#include <string>
#include <string_view>

namespace harness {

// A descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : fd_(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : fd_(other.release())
    {
    }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release();

private:
    int fd_ = -1;
};

// A pipe whose ends close on exec, so that only what a child is given on
// purpose reaches it.
void make_pipe(Fd& read_end, Fd& write_end);

// Opens path (with O_CLOEXEC added); throws if it cannot.
Fd open_or_fail(const char* path, int flags);

// Waits until fd is readable, or for `what` to happen there; throws, naming
// it, after ten seconds.
void wait_readable(int fd, std::string_view what);

// Writes all of bytes to fd, which may be non-blocking: a full pipe or
// socket is waited for, for ten seconds at a time. Returns false if the
// reader has gone, which leaves the rest unwanted.
bool write_all(int fd, std::string_view bytes);

// Reads fd until end of input; throws if nothing comes for ten seconds.
std::string drain(int fd);

// Reads fd until what it gave ends with `ending`, or the input ends; throws
// if nothing comes for ten seconds.
std::string read_until(int fd, std::string_view ending);

} // namespace harness
