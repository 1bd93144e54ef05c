/*
 * Runs the program as a child process on inputs of many kinds and gathers what it wrote, how it
 * ended and what it left unread. An Input makes the reading end, fed from a forked writer or by
 * the test itself; start forks, places the descriptors, applies the options and executes the
 * command; Child::wait collects the streams and the status. Input::rest comes after that, when the
 * program no longer competes for the bytes. Failed system calls in the parent mostly throw, while
 * a child that hangs is killed and recorded as a test failure. Helpers that read /proc let a test
 * act once the child sleeps or has stopped.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace harness {

namespace {

// Between the pieces of an input that arrives over time.
constexpr useconds_t piece_pause = 50'000;

// How long a child may go without a sign of life before a test gives up.
constexpr int patience_ms = 10'000;

// The user and group of runs as another user.
constexpr uid_t nobody = 65534;

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // A write may take a part: if 4 of 10 bytes go, the next round offers the other 6. On
        // packets and records, a write that goes through whole makes one record.
        const ssize_t put = write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return; // the reader has gone; what is left is not wanted
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

// The build's emulator for its target, in words split at blanks; empty when
// the tests run natively.
std::vector<std::string> emulator()
{
    std::vector<std::string> parts;
    std::string_view list = READINT_EMULATOR;
    while (!list.empty()) {
        // Without a further blank, find gives npos and the minimum makes it the end of the list. A
        // blank at the front gives 0 and adds no word, so "a  b" yields "a" and "b".
        const std::size_t end = std::min(list.find(' '), list.size());
        if (end > 0)
            parts.emplace_back(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return parts;
}

// argv for execve: pointers into `words`, which must outlive it.
std::vector<char*> pointers(std::vector<std::string>& words)
{
    std::vector<char*> all;
    all.reserve(words.size() + 1);
    for (auto& word : words)
        all.push_back(word.data());
    // execve finds the end of the list by this null pointer; an empty list is the null pointer
    // alone.
    all.push_back(nullptr);
    return all;
}

// A copy of the program that user nobody can run: the build folder may be
// closed to other users. Made once, removed when the tests end.
class NobodysCopy {
public:
    NobodysCopy()
    {
        // mkdtemp writes the name it chose over the X's, so this must be an array and not a
        // literal.
        char folder[] = "/tmp/readint-nobody-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            fail("mkdtemp");
        folder_ = folder;
        path_ = folder_ + "/readint";
        // The last word of the command is the program itself; an emulator's words stand before it.
        std::ifstream from(readint_command().back(), std::ios::binary);
        std::ofstream to(path_, std::ios::binary);
        to << from.rdbuf();
        // Closing writes out what is buffered, so a full disk shows in the check below. A file
        // still open for writing could not be executed either.
        to.close();
        // mkdtemp makes the folder for its owner alone, so the folder has to be opened to others
        // as well as the file.
        if (!from || !to || chmod(path_.c_str(), 0755) != 0 || chmod(folder, 0755) != 0)
            fail("copying readint for user nobody");
    }
    NobodysCopy(const NobodysCopy&) = delete;
    NobodysCopy& operator=(const NobodysCopy&) = delete;
    ~NobodysCopy()
    {
        (void)unlink(path_.c_str());
        (void)rmdir(folder_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

// Puts the words in the order emulator, program, arguments. With a shell script they all follow
// "sh", which becomes the script's $0, so that "$@" in the script is the whole command.
std::vector<std::string> command_for(const Options& run)
{
    std::vector<std::string> command = readint_command();
    if (run.as_nobody) {
        static const NobodysCopy copy;
        // Before the arguments are added, while the last word is still the program.
        command.back() = copy.path();
    }
    command.insert(command.end(), run.args.begin(), run.args.end());
    if (!run.shell.empty())
        command.insert(command.begin(), {"/bin/sh", "-c", run.shell, "sh"});
    return command;
}

// In a child between fork and exec: fd becomes `target`, and nothing else
// of the parent's stays open above it.
void keep_only(int fd, int target)
{
    if (fd != target && dup2(fd, target) < 0)
        _exit(126);
    // With target 0, standard output and error are closed too; with target 1, descriptor 0 stays.
    if (close_range(static_cast<unsigned>(target) + 1, ~0U, 0) != 0)
        _exit(126);
}

// Feeds input to fd from a child process in the given pieces, one write
// each, pausing between them for `pause` microseconds, so that the reader
// meets an empty pipe or socket mid-input; then the rest in one write. The
// child holds no descriptor but fd: in a test with threads, it must not keep
// another run's pipe open.
int start_writer(Fd fd, std::string_view input, const std::vector<std::size_t>& pieces, useconds_t pause)
{
    // The parent's copy of fd closes when this function returns, so the writer's exit is what
    // gives the reader its end of input. The child has its own copy of the memory behind input.
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid > 0)
        return pid;
    keep_only(fd.get(), 0);
    std::size_t at = 0;
    for (const std::size_t piece : pieces) {
        // With "12345" and pieces of 2 and 2, this writes "12" and "34", and the last write sends
        // "5". The minimum keeps substr from throwing where the pieces add up to more than the
        // input.
        write_all(0, input.substr(std::min(at, input.size()), piece));
        at += piece;
        if (pause != 0)
            usleep(pause);
    }
    write_all(0, input.substr(std::min(at, input.size())));
    // Not exit, which would run the parent's exit handlers and static destructors here, among them
    // the one that removes the copy for user nobody.
    _exit(0);
}

// A TCP connection over loopback: the client end writes, the server end is
// what the program reads.
void connect_over_loopback(Fd& client, Fd& server)
{
    const Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the kernel picks a free one, and getsockname reads it back into the
    // address for the client to connect to.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener.get() < 0 || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        fail("listen on loopback");
    client = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Returns before anyone accepts, because the listener's queue has room for a connection. One
    // thread can therefore do both ends.
    if (client.get() < 0 || connect(client.get(), reinterpret_cast<sockaddr*>(&address), size) != 0)
        fail("connect over loopback");
    server = Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (server.get() < 0)
        fail("accept");
}

// The reading end and the writing end of a fresh input of the given kind.
void make_source(Source source, Fd& reader, Fd& writer)
{
    int ends[2];
    switch (source) {
    case Source::file:
        throw std::logic_error("a file has no writing end");
    case Source::pipe:
        make_pipe(reader, writer);
        return;
    case Source::packets:
        // O_DIRECT makes a pipe keep the bounds between writes: a read returns bytes of one packet
        // at most.
        if (pipe2(ends, O_CLOEXEC | O_DIRECT) != 0)
            fail("pipe2 O_DIRECT");
        break;
    case Source::socket:
    case Source::seqpacket:
    case Source::datagram: {
        const int type = source == Source::socket ? SOCK_STREAM
            : source == Source::seqpacket         ? SOCK_SEQPACKET
                                                  : SOCK_DGRAM;
        if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0)
            fail("socketpair");
        break;
    }
    case Source::tcp:
        // The arguments are swapped on purpose: the client end writes and the accepted end is
        // read.
        connect_over_loopback(writer, reader);
        return;
    }
    reader = Fd(ends[0]);
    writer = Fd(ends[1]);
}

// Packets are left out: a pipe reports its end to read, so what remains can be drained like a
// stream.
bool is_records(Source source) { return source == Source::seqpacket || source == Source::datagram; }

} // namespace

const std::vector<std::string>& readint_command()
{
    // Built at the first call and kept, so a later change of the environment has no effect.
    static const std::vector<std::string> command = [] {
        std::vector<std::string> parts = emulator();
        const char* chosen = std::getenv("READINT_BINARY");
        // An empty variable counts as unset. The program must be the last word, as the copy for
        // user nobody replaces that one.
        parts.emplace_back(chosen != nullptr && *chosen != '\0' ? chosen : READINT_PATH);
        return parts;
    }();
    return command;
}

bool emulated() { return readint_command().size() > 1; }

Fd& Fd::operator=(Fd&& other) noexcept
{
    // Without this test, an assignment to itself would close the descriptor it is meant to keep.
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

// Gives up ownership: the caller has to close what it gets, and the destructor finds nothing to
// close.
int Fd::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void make_pipe(Fd& read_end, Fd& write_end)
{
    int ends[2];
    // Closed on exec, so that a program started by another run does not hold an end open and delay
    // the end of input.
    if (pipe2(ends, O_CLOEXEC) != 0)
        fail("pipe2");
    read_end = Fd(ends[0]);
    write_end = Fd(ends[1]);
}

// Records a test failure and returns an Fd below 0 instead of throwing, so the test goes on and
// the caller may still check.
Fd open_or_fail(const char* path, int flags)
{
    Fd fd(open(path, flags | O_CLOEXEC));
    if (fd.get() < 0)
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return fd;
}

const char* name(Source source)
{
    switch (source) {
    case Source::file:
        return "file";
    case Source::pipe:
        return "pipe";
    case Source::packets:
        return "packets";
    case Source::socket:
        return "socket";
    case Source::tcp:
        return "tcp";
    case Source::seqpacket:
        return "seqpacket";
    case Source::datagram:
        return "datagram";
    }
    return "?";
}

Input::Input(Source source, std::string_view input, const std::vector<std::size_t>& pieces)
    : records_(is_records(source))
{
    if (source == Source::file) {
        char path[] = "/tmp/readint-input-XXXXXX";
        child_ = Fd(mkostemp(path, O_CLOEXEC));
        if (child_.get() < 0)
            fail("mkostemp");
        // The name goes at once; the file lives on until its last descriptor closes, so nothing is
        // left behind even after a crash.
        unlink(path);
        write_all(child_.get(), input);
        // The child shares this file offset and would otherwise start at the end and read nothing.
        lseek(child_.get(), 0, SEEK_SET);
        return;
    }
    Fd writer;
    make_source(source, child_, writer);
    // Every write to packets or records is one: the pieces given, or else
    // packets one byte each, with no pause between them.
    const bool one_byte_records = source == Source::packets && pieces.empty();
    // Packets and records need no pause, as their bounds survive in the queue. A stream could join
    // two writes into one read, so its pieces are set 50,000 microseconds apart.
    writer_ = start_writer(std::move(writer), input,
        one_byte_records ? std::vector<std::size_t>(input.size(), 1) : pieces,
        source == Source::packets || records_ ? 0 : piece_pause);
}

Input::Input(Source source)
    : records_(is_records(source))
{
    // No process writes here: the test holds the writing end, feeds it with send and closes it
    // with end. A file source throws.
    make_source(source, child_, feed_);
}

Input::~Input()
{
    // Both ends go before the wait. A writer blocked on a full pipe fails once no reader is left;
    // waiting first could last forever.
    child_ = Fd();
    feed_ = Fd();
    if (writer_ > 0)
        while (waitpid(writer_, nullptr, 0) < 0 && errno == EINTR) {}
}

void Input::send(std::string_view bytes)
{
    if (feed_.get() < 0)
        throw std::logic_error("this input is fed by a writer of its own");
    write_all(feed_.get(), bytes);
}

void Input::end() { feed_ = Fd(); }

std::string Input::rest()
{
    // First, because a stream's end is not reported while this process still holds the writing
    // end.
    end();
    std::string all;
    if (!records_) {
        all = drain(child_.get()); // until the writer has written all and gone
    } else {
        // A datagram socket has no end: what is left is what is queued once
        // the writer has gone.
        char record[65536];
        // An input fed by the test has no writer, so the first empty answer ends the loop.
        for (bool writer_gone = writer_ < 0;;) {
            const ssize_t got = recv(child_.get(), record, sizeof record, MSG_DONTWAIT);
            if (got > 0) {
                all.append(record, static_cast<std::size_t>(got));
            } else if (writer_gone) {
                break;
            } else {
                // WNOHANG gives 0 while the writer runs. Once it has gone, the loop receives again
                // before it stops, since a record may have been queued between the last recv and
                // this call.
                writer_gone = waitpid(writer_, nullptr, WNOHANG) != 0;
                if (writer_gone)
                    writer_ = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    if (writer_ > 0) {
        while (waitpid(writer_, nullptr, 0) < 0 && errno == EINTR) {}
        // Keeps the destructor from waiting for a pid that has been reaped.
        writer_ = -1;
    }
    return all;
}

Pty::Pty(Mode mode)
{
    int master = -1;
    int terminal = -1;
    if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0)
        fail("openpty");
    master_ = Fd(master);
    terminal_ = Fd(terminal);
    // openpty takes no flag for this, so it is set afterwards. A program that inherited one end
    // could keep the terminal from hanging up.
    if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || fcntl(terminal, F_SETFD, FD_CLOEXEC) != 0)
        fail("FD_CLOEXEC");
    termios settings{};
    if (tcgetattr(terminal, &settings) != 0)
        fail("tcgetattr");
    // Raw mode also turns off line editing and the signal keys; otherwise the terminal keeps
    // handing over whole lines.
    if (mode == Mode::raw)
        cfmakeraw(&settings);
    else
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO); // the screen holds only what readint writes
    if (tcsetattr(terminal, TCSANOW, &settings) != 0)
        fail("tcsetattr");
}

Status exited(int code) { return {code, 0}; }
Status killed(int signal) { return {-1, signal}; }

// GoogleTest finds this function by its name and prints a Status with it when a comparison fails.
void PrintTo(const Status& status, std::ostream* out)
{
    if (status.exit_code >= 0)
        *out << "exit status " << status.exit_code;
    else
        *out << "killed by signal " << status.signal << " (" << strsignal(status.signal) << ")";
}

Child::Child(int pid, Fd out, Fd err)
    : pid_(pid)
    , out_(std::move(out))
    , err_(std::move(err))
{
}

// The pid is taken from the source, whose destructor would otherwise kill the child now owned
// here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1))
    , out_(std::move(other.out_))
    , err_(std::move(other.err_))
    , waited_(other.waited_)
{
}

Child::~Child()
{
    // A child nobody waited for, as when a test throws, is killed and reaped so that it does not
    // outlive the test.
    if (!waited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
}

// To be called once, as it reaps the child. Both streams are read side by side: reading one to its
// end first could leave the child blocked on the full pipe of the other.
Outcome Child::wait()
{
    Outcome outcome;
    // A stream that is not captured has a negative descriptor, which poll skips. With neither
    // captured, the loop is passed over.
    pollfd streams[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    std::string* into[2] = {&outcome.out, &outcome.err};
    bool hung = false;
    while (!hung && (streams[0].fd >= 0 || streams[1].fd >= 0)) {
        // The patience starts anew with each round, so it limits silence and not the length of the
        // run.
        const int ready = poll(streams, 2, patience_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            hung = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0)
                continue;
            char buf[65536];
            const ssize_t got = read(streams[i].fd, buf, sizeof buf);
            if (got > 0)
                into[i]->append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                streams[i].fd = -1; // a negative descriptor is one poll skips
        }
    }
    // Once its streams are closed the child is ending; it gets as long again.
    int raw = 0;
    // A child can close its streams and still run on, so its end is polled for with a limit of its
    // own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    pid_t done = 0;
    while (!hung && (done = waitpid(pid_, &raw, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            hung = true;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (hung) {
        ADD_FAILURE() << "readint (pid " << pid_ << ") neither wrote nor ended for " << patience_ms
                      << " ms: killed";
        kill(pid_, SIGKILL);
    }
    // Reaches here with 0 when the child was hung and has just been killed, or with -1 when
    // waitpid failed. The blocking wait is then short, or reports the error.
    if (done <= 0)
        while ((done = waitpid(pid_, &raw, 0)) < 0)
            if (errno != EINTR)
                fail("waitpid");
    // From here the pid may be given to another process, so the destructor must not signal it.
    waited_ = true;
    outcome.status = WIFSIGNALED(raw) ? killed(WTERMSIG(raw)) : exited(WEXITSTATUS(raw));
    return outcome;
}

Child start(const Options& run)
{
    // The words and pointers are made before the fork: another thread may hold the allocator's
    // lock at that moment, and a child that allocated could then block forever.
    std::vector<std::string> command = command_for(run);
    std::vector<char*> argv = pointers(command);
    std::vector<std::string> env = run.env;
    std::vector<char*> envp = pointers(env);
    Fd out_read, out_write, err_read, err_write;
    if (run.out == captured)
        make_pipe(out_read, out_write);
    if (run.err == captured)
        make_pipe(err_read, err_write);
    const int from[3] = {run.in, run.out == captured ? out_write.get() : run.out,
        run.err == captured ? err_write.get() : run.err};

    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // Out of the way first, so that no dup2 overwrites one still needed.
        int moved[3];
        // The copies get numbers from 10 up. With input on 1 and output on 0, a direct dup2 of 1
        // to 0 would destroy the output before it was placed. A negative entry stays -1 and has
        // its stream closed below.
        for (int i = 0; i < 3; ++i)
            if ((moved[i] = from[i] < 0 ? -1 : fcntl(from[i], F_DUPFD, 10)) < 0 && from[i] >= 0)
                _exit(126);
        // Moved up as well, or placing the three streams could overwrite it.
        const int gate = run.start_gate < 0 ? -1 : fcntl(run.start_gate, F_DUPFD, 10);
        for (int target = 0; target < 3; ++target) {
            if (moved[target] < 0)
                close(target);
            else if (dup2(moved[target], target) < 0)
                _exit(126);
        }
        // Holds the child just before the program, so a test can have several ready and let them
        // go together, with one byte for each. The gate itself is closed with the rest below.
        if (gate >= 0) {
            char byte = 0;
            while (read(gate, &byte, 1) < 0 && errno == EINTR) {}
        }
        // Whatever the test runner left open stays out of the program.
        if (close_range(3, ~0U, 0) != 0)
            _exit(126);
        (void)signal(SIGPIPE, run.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        if (run.as_nobody && !become_nobody())
            _exit(126);
        // With the signal ignored, which lasts through execve, a write past the limit fails with
        // EFBIG instead of killing the program.
        if (run.file_size_limit)
            (void)signal(SIGXFSZ, SIG_IGN);
        // After the descriptors are placed, since a low descriptor limit would make the copies to
        // 10 and up fail.
        for (const auto& [resource, limit] :
            {std::pair{RLIMIT_NOFILE, run.descriptor_limit}, std::pair{RLIMIT_STACK, run.stack_limit},
                std::pair{RLIMIT_AS, run.memory_limit}, std::pair{RLIMIT_FSIZE, run.file_size_limit}}) {
            // Soft and hard limit are the same, so an unprivileged program cannot raise it again.
            // The 0 is a filler for an unset limit, which the next line skips.
            const rlimit both{limit.value_or(0), limit.value_or(0)};
            if (limit && setrlimit(resource, &both) != 0)
                _exit(126);
        }
        // The child then stops with SIGTRAP at execve, and the test as its tracer has to let it go
        // on.
        if (run.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        // An empty env means the tests' own environment, not a program without one.
        execve(argv[0], argv.data(), run.env.empty() ? environ : envp.data());
        // Reached only if execve failed. As in a shell, 127 says the program could not be started;
        // 126 stands for a step of the preparation that failed.
        _exit(127);
    }
    // The writing ends close in this process as start returns; kept open, they would hide the end
    // of the child's output from wait.
    return Child(pid, std::move(out_read), std::move(err_read));
}

Outcome run(Source source, std::string_view input, Options options)
{
    Input in(source, input);
    // Options came by value, so the caller's own stay unchanged. The Input stays alive until the
    // rest has been read.
    options.in = in.child_end();
    Outcome outcome = run(options);
    outcome.rest = in.rest();
    return outcome;
}

bool become_nobody()
{
    // The order counts: once the user is changed, the right to change groups is gone. Real,
    // effective and saved ids all change, so there is no way back, and this belongs in a forked
    // child.
    return setgroups(0, nullptr) == 0 && setresgid(nobody, nobody, nobody) == 0 &&
        setresuid(nobody, nobody, nobody) == 0;
}

bool can_switch_user()
{
    static const bool can = [] {
        if (geteuid() != 0)
            return false;
        // Tried out in a child, since a success could not be undone here. Root alone does not
        // settle it: in a container the change may still be refused.
        const pid_t pid = fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0)
            _exit(become_nobody() ? 0 : 1);
        int raw = 0;
        while (waitpid(pid, &raw, 0) < 0)
            if (errno != EINTR)
                fail("waitpid");
        return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
    }();
    return can;
}

// Polls the name of the kernel function the process sleeps in, a millisecond apart, and matches
// parts of it. A process that is running shows no such name. False means that none matched within
// the patience.
bool asleep_in(int pid, std::initializer_list<std::string_view> where)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/wchan";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream wchan(path);
        std::string function;
        std::getline(wchan, function);
        for (const std::string_view part : where)
            if (function.find(part) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

namespace {

char state_of(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the name, which is in parentheses and may hold any.
    const std::size_t after_name = line.rfind(") ");
    // In "7 (x) y) S 1" the last ") " stands before the S, whatever the name holds. A process that
    // has gone gives an empty line and so '?'.
    return after_name == std::string::npos || after_name + 2 >= line.size() ? '?' : line[after_name + 2];
}

} // namespace

void stop(int pid)
{
    if (kill(pid, SIGSTOP) != 0)
        fail("SIGSTOP");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    // The signal is sent before it takes effect, so a test that went on at once could still meet a
    // running process.
    while (state_of(pid) != 'T') {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the process did not stop");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void resume(int pid)
{
    if (kill(pid, SIGCONT) != 0)
        fail("SIGCONT");
}

bool waiting_for_input(int pid)
{
    // The function differs with the kernel and the kind of input: pipes, Unix sockets, TCP and
    // terminals each sleep in a place of their own.
    return asleep_in(pid, {"pipe_read", "pipe_wait", "unix_stream", "sk_wait", "wait_woken", "poll"});
}

// poll, or select where poll is refused: the kernel waits in the same place.
bool waiting_for_output(int pid) { return asleep_in(pid, {"poll"}); }

// Blocks until every writing end is closed. An error ends it like the end of input, and what came
// before is returned.
std::string drain(int fd)
{
    std::string all;
    char buf[65536];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return all;
        all.append(buf, static_cast<std::size_t>(got));
    }
}

// Returns what has come, complete or not, when the input ends or is silent for the patience, so
// the caller has to compare. The ending should be the last thing written before a pause, as a read
// may take bytes beyond it.
std::string read_until(int fd, std::string_view ending)
{
    std::string got;
    while (got.size() < ending.size() || std::string_view(got).substr(got.size() - ending.size()) != ending) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, patience_ms) <= 0)
            break;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The prompt has no line break, so the answer follows on the same line: "5" gives "Enter an
// integer:n = 5".
std::string transcript(std::string_view value) { return "Enter an integer:n = " + std::string(value) + "\n"; }

// Asks a helper program, run through the same emulator as readint, for the text of an error
// number. An exit status other than 0 or an empty answer throws.
std::string reason(int error)
{
    std::vector<std::string> command = emulator();
    command.emplace_back(REASON_PATH);
    command.push_back(std::to_string(error));
    std::vector<char*> argv = pointers(command);
    Fd out_read, out_write;
    make_pipe(out_read, out_write);
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        keep_only(out_write.get(), STDOUT_FILENO);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    // Without this, the wait below would see no end of output, as this process would still hold a
    // writing end.
    out_write = Fd();
    Child child(pid, std::move(out_read), Fd());
    const Outcome got = child.wait();
    if (got.status != exited(0) || got.out.empty())
        throw std::runtime_error("no reason for errno " + std::to_string(error));
    return got.out;
}

} // namespace harness
