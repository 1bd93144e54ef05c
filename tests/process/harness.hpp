// Runs readint as a child process with chosen standard streams, and collects
// what it wrote, how it ended and what it left of its input. Every wait here
// has a limit: a test that would hang fails instead, naming what it waited
// for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

namespace harness {

// How to start readint: the emulator the build names, if any, then the
// program: $READINT_BINARY where it is set, else the one this build made.
const std::vector<std::string>& readint_command();

// Whether readint runs under an emulator, which cannot run every case.
bool emulated();

// Whether readint is built with the sanitizers, whose run-time needs /proc.
bool sanitized();

// What some tests need of the machine and of the user who runs them, which
// a container, a build chroot or a plain user may lack.
enum class Ability : std::uint8_t {
    proc,              // a /proc of the tests' own PID namespace, where a wait of readint shows
    another_user,      // runs as user nobody (Options::as_nobody)
    user_namespace,    // a user namespace of one's own, root in it
    mount_namespace,   // a mount namespace of one's own, with an empty tmpfs over /proc
    pid_namespace,     // a PID namespace of one's own, with its own /proc
    network_namespace, // a network namespace of one's own
    time_namespace,    // a time namespace of one's own, its clocks moved
    tracing,           // traces a child of its own to its system calls (Options::traced)
    loop_devices,      // sets up a loop device over a file
};

// Why the machine or its user lacks the ability, or nullptr if it has it.
// Each is probed the first time it is asked for, once per process.
const char* lacks(Ability ability);

// A script for Options::shell that runs readint in a namespace of its own
// of the kind given (see Ability), with `options` added to unshare(1)'s own,
// such as --monotonic=SECONDS for a time namespace. Where the user may have
// that namespace only inside a user namespace of its own, it is made there.
// Ask lacks(kind) first.
std::string in_namespace(Ability kind, std::string_view options = {});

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

// Opens path (with O_CLOEXEC added); fails the test if it cannot.
Fd open_or_fail(const char* path, int flags);

// Waits until fd is readable, or for `what` to happen there; throws, naming
// it, after ten seconds.
void wait_readable(int fd, std::string_view what);

// How standard input reaches the program. Byte streams: a file; a pipe; a
// FIFO; packets, a pipe in packet mode, where every write is a record and a
// read returns at most one; socket, a local stream socket; tcp, a
// connection over loopback. Records: seqpacket and datagram local sockets.
enum class Source { file, pipe, fifo, packets, socket, tcp, seqpacket, datagram };

// The byte streams: every kind on which the rest of the input is whole.
inline constexpr Source all_sources[] = {
    Source::file, Source::pipe, Source::fifo, Source::packets, Source::socket, Source::tcp};

const char* name(Source source);

// Names the instances of a test over sources, for INSTANTIATE_TEST_SUITE_P.
std::string source_name(const testing::TestParamInfo<Source>& info);

// Standard input of the given kind. Given `input`, a writer process feeds
// it in `pieces` (a pause between them) and then ends it; packets come one
// byte to a record unless pieces are given, so that every read is short.
// Given no input, the test feeds it itself with send() and end(). rest()
// ends the feeding and reads what the program left.
class Input {
public:
    Input(Source source, std::string_view input, const std::vector<std::size_t>& pieces = {});
    explicit Input(Source source);
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input();
    int child_end() const { return child_.get(); }
    // Writes all of bytes, waiting while the input is full; throws if it
    // stays full for ten seconds.
    void send(std::string_view bytes);
    void end();
    std::string rest();

private:
    // What the child reads. The test keeps it open too: a file shares its
    // offset, a pipe or socket its unread bytes, so the rest is read from it.
    Fd child_;
    Fd feed_;         // the end the test writes, when it feeds the input itself
    int writer_ = -1; // pid of the process that feeds it otherwise
    bool records_ = false;
};

// A pseudo-terminal: readint gets the terminal side, the test holds the
// master side and plays the user.
class Pty {
public:
    enum class Mode { line_no_echo, raw };
    explicit Pty(Mode mode);
    int master() const { return master_.get(); }
    int terminal() const { return terminal_.get(); }
    // Hangs up: the master then reads what the terminal wrote, then fails.
    void close_terminal() { terminal_ = Fd(); }

private:
    Fd master_;
    Fd terminal_;
};

// For the standard streams of Options: captured by the test (the default for
// output and error), or closed.
inline constexpr int captured = -2;
inline constexpr int closed = -1;

// A system call that fails for readint whenever it makes it on a given
// descriptor, with a given errno, as no file can be made to on demand: a
// seccomp filter installed before the exec, so that it holds under an
// emulator too (it filters the emulator's calls, as the kernel sees them).
struct FailingCall {
    long number; // SYS_close, ...: this machine's, as the kernel sees it
    int fd;
    int error;
};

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
    bool as_nobody = false; // run as user and group 65534 with no groups; see Ability::another_user
    int start_gate = -1;    // if set, readint starts once it reads a byte from this,
                            // so that several can start at the same moment
    bool traced = false;    // readint is traced (PTRACE_TRACEME) and stops at its exec
    std::string shell;      // if set, a /bin/sh script that runs readint as "$@"
};

// Options with the given standard input and nothing else changed.
inline Options on(int in)
{
    Options options;
    options.in = in;
    return options;
}

// How a child ended.
struct Status {
    int exit_code = -1; // -1 when killed by a signal
    int signal = 0;
    bool operator==(const Status&) const = default;
};

Status exited(int code);
Status killed(int signal);
void PrintTo(const Status& status, std::ostream* out);

// What a run wrote on the captured streams, how it ended, and, where the
// caller read it, what it left of its input.
struct Outcome {
    std::string out;
    std::string err;
    Status status;
    std::string rest;
};

// The calls on standard input at which a traced readint (Options::traced)
// can be held: a look at what it holds (a tee, or a peek at a socket), and a
// take from it (a read, a splice out of it, or a receive that does not
// peek).
enum class InputCall { look, take };

// A readint that has been started.
class Child {
public:
    Child(int pid, Fd out, Fd err);
    Child(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child& operator=(Child&&) = delete;
    ~Child();
    int pid() const { return pid_; }
    // Reads the captured streams to their end and waits for the child. A
    // child that makes no progress for ten seconds (writes nothing, reads or
    // writes nothing at all, uses no processor time, as far as /proc shows)
    // is stuck: it is killed and the test fails, saying where it was asleep.
    // A slow one, such as an emulated scan on a busy machine, is waited for,
    // up to two minutes.
    Outcome wait();

    // For a traced child: lets it run until it is about to make its `nth`
    // call of the kind on standard input, and holds it there. Returns false
    // if it could not be traced; fails as fail_if_ended() does if it ended
    // first.
    bool hold_before(InputCall call, int nth = 1);

    // A test that waits for a state of the child waits in vain once it has
    // ended: then this reaps it and throws, naming how it ended, what it
    // wrote on its captured streams, and what the test waited for.
    void fail_if_ended(std::string_view waiting_for);

    // Lets a held child go on, no longer traced.
    bool let_go();

private:
    [[noreturn]] void report_end(int raw, std::string_view waiting_for);

    int pid_;
    Fd out_;
    Fd err_;
    bool waited_ = false;
    bool tracing_ = false;
};

// The one way the tests start readint.
Child start(const Options& run);

inline Outcome run(const Options& options) { return start(options).wait(); }

// A run on a fresh input of the given kind; the outcome has its rest.
Outcome run(Source source, std::string_view input, Options options = {});

// Why this readint cannot start with no descriptor to spare (a dynamic
// build's loader, or an emulator, opens files to start), or nullptr if it
// can.
const char* cannot_start_without_descriptors();

// In a child process of the test's, between fork and exec or instead of
// one: becomes user and group 65534, with no other groups. Returns whether
// it could.
bool become_nobody();

// Waits until the child is asleep in a kernel function whose name holds
// one of `where` (see /proc/PID/wchan), so that a test acts only once readint
// waits. Returns false after ten seconds; fails at once if it has ended. A
// test that waits so needs Ability::proc.
bool asleep_in(Child& child, std::initializer_list<std::string_view> where);

// Asleep waiting for input: on a pipe, a socket, or in poll.
bool waiting_for_input(Child& child);

// Asleep waiting in line for its turn on the input: for the one ahead to
// end, or before it looks again.
bool waiting_in_line(Child& child);

// Asleep waiting for a full standard output to drain.
bool waiting_for_output(Child& child);

// Stops the child and waits until it is stopped; resume() lets it go on.
void stop(Child& child);
void resume(const Child& child);

// A loop device over the file `backing`, read-only, with the given logical
// block size. It is detached when `device`, its last descriptor, closes.
// Where none could be set up, `device` is not open and `why_not` says why,
// with the errno of the call that failed in `error`.
struct AttachedLoop {
    Fd device;
    std::string name;
    std::string why_not;
    int error = 0;
};
AttachedLoop attach_loop(int backing, unsigned block_size);

// Reads fd until end of input; throws if nothing comes for ten seconds.
std::string drain(int fd);

// Reads fd until what it gave ends with `ending`, or the input ends; throws
// if nothing comes for ten seconds.
std::string read_until(int fd, std::string_view ending);

// The prompt and the report line of a run that read `value`.
std::string transcript(std::string_view value);

// The system's reason for an errno, in the words of readint's C library.
std::string reason(int error);

// The lines readint writes on standard error for a failed read or write.
std::string read_error(int error);
std::string write_error(int error);
inline const std::string taken_by_another = "readint: read error: input taken by another reader\n";

} // namespace harness
