// Runs the built readint as a child process with chosen standard streams, and
// collects what it wrote, how it ended and what it left of its input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harness {

// How standard input reaches the program: packets is a pipe in packet mode,
// where every write is a record and a read returns at most one; socket is a
// local stream socket, tcp a connection over loopback.
enum class Source { file, pipe, packets, socket, tcp };

inline constexpr Source all_sources[] = {
    Source::file, Source::pipe, Source::packets, Source::socket, Source::tcp};

const char* name(Source source);

// How to start readint: the emulator the build names, if any, then the
// program: $READINT_BINARY where it is set, else the one this build made.
const std::vector<std::string>& readint_command();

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

// What the child is given as descriptors 0, 1 and 2; -1 leaves one closed.
struct Streams {
    int in = -1;
    int out = -1;
    int err = -1;
};

struct Options {
    std::vector<std::string> args; // after the program name
    std::vector<std::string> env;  // the whole environment, NAME=value
    bool ignore_sigpipe = false;   // else SIGPIPE has its default action
    unsigned descriptor_limit = 0; // RLIMIT_NOFILE of the child; 0 leaves it
    unsigned stack_limit = 0;      // RLIMIT_STACK of the child, in bytes; 0 leaves it
    int start_gate = -1;           // if set, readint starts once it reads a byte from this,
                                   // so that several can start at the same moment
};

// How a child ended.
struct Status {
    int exit_code = -1; // -1 when killed by a signal
    int signal = 0;
    bool operator==(const Status&) const = default;
};

Status exited(int code);
Status killed(int signal);

// Starts readint; the descriptors in streams are duplicated into 0, 1, 2.
int spawn(const Streams& streams, const Options& options = {});
Status wait_for(int pid);

// Reads fd until end of input.
std::string drain(int fd);

// Reads fd until what it gave ends with `ending`, the input ends, or ten
// seconds pass with nothing new: a test that would hang fails instead.
std::string read_until(int fd, std::string_view ending);

// A pipe whose ends close on exec, so that only what a child is given on
// purpose reaches it.
void make_pipe(Fd& read_end, Fd& write_end);

// Standard input of the given kind that will deliver `input` and then end,
// fed in `pieces` (with a pause between them) where the kind allows. Packets
// come one byte to a record unless pieces are given, so that every read of
// them is short. `rest()` reads what the program left, once it has ended.
class Input {
public:
    Input(Source source, std::string_view input, const std::vector<std::size_t>& pieces = {});
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input();
    int child_end() const { return child_.get(); }
    std::string rest();

private:
    // What the child reads. The test keeps it open too: a file shares its
    // offset, a pipe or socket its unread bytes, so the rest is read from it.
    Fd child_;
    int writer_ = -1; // pid of the process that feeds a pipe or socket
};

// One run, with standard output and standard error captured.
struct Outcome {
    std::string out;
    std::string err;
    Status status;
    std::string rest;
};

Outcome run(Source source, std::string_view input, const Options& options = {});

// One run on the given standard input, with standard output and standard
// error captured; the rest is left to the caller.
Outcome run_on(int in, const Options& options = {});

// The prompt and the report line of a run that read `value`.
std::string transcript(std::string_view value);

// The system's reason for an errno, in the words of readint's C library.
std::string reason(int error);

} // namespace harness
