// Starting readint as a child process with chosen standard streams,
// arguments, environment, limits and user; other programs; and helper
// processes of the test's own.
#pragma once

#include "descriptors.hpp"
#include "failing_call.hpp"
#include "watchdog.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace harness {

// For the standard streams of Options: captured by the test (the default for
// output and error), or closed.
inline constexpr int captured = -2;
inline constexpr int closed = -1;

// Everything a run of readint can be given: its standard streams, arguments,
// environment, limits and user.
struct Options {
    int in = closed;                        // a descriptor of the test's, or closed
    int out = captured;                     // a descriptor of the test's, captured or closed
    int err = captured;                     // likewise
    std::vector<std::string> args;          // after the program name
    std::vector<std::string> env;           // the whole environment, NAME=value; empty: the test's own
    bool ignore_sigpipe = false;            // else SIGPIPE has its default action
    std::optional<rlim_t> descriptor_limit; // RLIMIT_NOFILE of the child
    std::optional<rlim_t> stack_limit;      // RLIMIT_STACK of the child, in bytes
    std::optional<rlim_t> memory_limit;     // RLIMIT_AS of the child, in bytes
    std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE, with SIGXFSZ ignored: a write past it fails
    std::optional<FailingCall> failing;     // see FailingCall
    // A read lock of standard input, of the bytes from first to second, that
    // readint's process holds from before its exec, as a program that took
    // it and then became readint would.
    std::optional<std::pair<off_t, off_t>> locked_before_exec;
    // The same, taken while another process shares readint's table of
    // descriptors (clone's CLONE_FILES), as a thread of the program that
    // became readint might: the exec gives readint a table of its own, and
    // the lock stays with the old one, showing readint's pid, until the
    // sharer ends, when `until`, a descriptor of the test's, reads the end
    // of its pipe.
    struct SharedLock {
        off_t first;
        off_t last;
        int until;
    };
    std::optional<SharedLock> locked_with_a_sharer;
    bool as_nobody = false; // run as user and group 65534 with no groups; see Ability::another_user
    int start_gate = -1;    // if set, readint starts once it reads a byte from this,
                            // so that several can start at the same moment
    bool traced = false;    // readint is traced (PTRACE_TRACEME) and stops at its exec; see Tracer
    std::string shell;      // if set, a /bin/sh script that runs readint as "$@"
};

// Options with the given standard input and nothing else changed.
inline Options on(int in)
{
    Options options;
    options.in = in;
    return options;
}

// The one way the tests start readint.
Child start(const Options& run);

inline Outcome run(const Options& options) { return start(options).wait(); }

// Runs a program other than readint, with nothing on standard input, and
// collects what it wrote and how it ended.
Outcome run_command(std::vector<std::string> command);

// Why a command failed, in one line: what it wrote on standard error, else
// how it ended; nothing where it succeeded.
std::string failure_of(const std::vector<std::string>& command);

// In a child process of the test's, between fork and exec or instead of
// one: becomes user and group 65534, with no other groups. Returns whether
// it could.
bool become_nobody();

// In a child of the test's, whose pid is `test`: it is killed when the test
// ends, as a killed test's children would otherwise wait for ever. False
// where it cannot be, or the test has ended already.
bool end_with_the_test(pid_t test);

// A process of the test's own that runs a function of the test's and ends,
// such as the writer of an input or the holder of a lock. It is killed and
// reaped when its owner goes, also when the test fails on the way.
class Helper {
public:
    Helper() = default;
    // Runs body in the new process, which ends when it returns; one that
    // throws ends with status 125.
    template <class Body>
    explicit Helper(Body body, pid_t test = getpid())
        : pid_(fork())
    {
        if (pid_ == 0) {
            try {
                if (!end_with_the_test(test))
                    _exit(125);
                body();
            } catch (...) {
                _exit(125);
            }
            _exit(0);
        }
        watch();
    }
    Helper(Helper&& other) noexcept;
    Helper& operator=(Helper&& other) noexcept;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper();

    int pid() const { return pid_; }
    // Readable once it has ended.
    int ended_fd() const { return ended_.get(); }
    // Waits for its end, for ten seconds, and returns its raw wait status;
    // then kills it and throws, naming `what` it should have done.
    int reap(std::string_view what);
    // Whether it has ended, reaping it if so.
    bool ended();
    // It was reaped by a wait of the test's own, for its stops say: nothing
    // is left to end.
    void reaped() { pid_ = -1; }

private:
    void watch();
    void end(); // kills and reaps it, if it runs

    pid_t pid_ = -1;
    Fd ended_;
};

// Waits until a helper that writes a byte to `ready` once it is set up has
// written it, reading it; throws, naming `what`, if it ends first or takes
// ten seconds.
void await_ready(Helper& helper, const Fd& ready, std::string_view what);

// A helper that says when it is ready: body(ready) writes a byte to the
// descriptor `ready` once it is set up, and the helper is returned only then.
template <class Body>
Helper ready_helper(std::string_view what, Body body)
{
    Fd ready_read, ready_write;
    make_pipe(ready_read, ready_write);
    Helper helper([&] {
        ready_read = Fd();
        body(ready_write.get());
    });
    ready_write = Fd();
    await_ready(helper, ready_read, what);
    return helper;
}

} // namespace harness
