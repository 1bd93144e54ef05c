#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/loop.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Between the pieces of an input that arrives over time.
constexpr useconds_t piece_pause = 50'000;

// How long anything the tests wait for may take to show a sign of life.
constexpr milliseconds patience{10'000};

// How long a readint that keeps making progress may run.
constexpr milliseconds longest_run{110'000};

// The user and group of runs as another user.
constexpr uid_t nobody = 65534;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

[[noreturn]] void gave_up(std::string_view what)
{
    throw std::runtime_error(
        "gave up after " + std::to_string(patience.count() / 1000) + " s waiting for " + std::string(what));
}

// A time limit: how much of it is left, as poll(2) takes it.
class Deadline {
public:
    explicit Deadline(milliseconds limit)
        : end_(Clock::now() + limit)
    {
    }
    bool passed() const { return Clock::now() >= end_; }
    int left_ms() const
    {
        const auto left = std::chrono::duration_cast<milliseconds>(end_ - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

private:
    Clock::time_point end_;
};

// Writes all of bytes to fd, which may be non-blocking: a full pipe or
// socket is waited for, for ten seconds at a time. Returns false if the
// reader has gone, which leaves the rest unwanted.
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
            fail("poll");
    }
    return true;
}

// Waits for a child of the test's own to end, killing it when it has not
// after ten seconds; returns its raw wait status.
int reap(int pid, std::string_view what)
{
    const Deadline deadline(patience);
    int raw = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid)
            return raw;
        if (done < 0 && errno != EINTR)
            fail("waitpid");
        if (deadline.passed()) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
            gave_up(what);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The build's emulator for its target, in words split at blanks; empty when
// readint runs natively.
std::vector<std::string> emulator()
{
    std::vector<std::string> parts;
    std::string_view list = READINT_EMULATOR;
    while (!list.empty()) {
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
    all.push_back(nullptr);
    return all;
}

// A copy of the program that user nobody can run: the build folder may be
// closed to other users. Made once, removed when the tests end.
class NobodysCopy {
public:
    NobodysCopy()
    {
        char folder[] = "/tmp/readint-nobody-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            fail("mkdtemp");
        folder_ = folder;
        path_ = folder_ + "/readint";
        std::ifstream from(readint_command().back(), std::ios::binary);
        std::ofstream to(path_, std::ios::binary);
        to << from.rdbuf();
        to.close();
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

std::vector<std::string> command_for(const Options& run)
{
    std::vector<std::string> command = readint_command();
    if (run.as_nobody) {
        static const NobodysCopy copy;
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
    if (close_range(static_cast<unsigned>(target) + 1, ~0U, 0) != 0)
        _exit(126);
}

// In a child between fork and exec: the descriptors `from` become its
// standard streams, a negative one closed. They are moved out of the way
// first, so that no dup2 overwrites one still needed.
void use_streams(const int (&from)[3])
{
    int moved[3];
    for (int i = 0; i < 3; ++i)
        if ((moved[i] = from[i] < 0 ? -1 : fcntl(from[i], F_DUPFD, 10)) < 0 && from[i] >= 0)
            _exit(126);
    for (int target = 0; target < 3; ++target) {
        if (moved[target] < 0)
            close(target);
        else if (dup2(moved[target], target) < 0)
            _exit(126);
    }
}

// Feeds input to fd from a child process in the given pieces, one write
// each, pausing between them for `pause` microseconds, so that the reader
// meets an empty pipe or socket mid-input; then the rest in one write.
int start_writer(Fd fd, std::string_view input, const std::vector<std::size_t>& pieces, useconds_t pause)
{
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid > 0)
        return pid;
    keep_only(fd.get(), 0);
    std::size_t at = 0;
    for (const std::size_t piece : pieces) {
        if (!write_all(0, input.substr(std::min(at, input.size()), piece)))
            _exit(0);
        at += piece;
        if (pause != 0)
            usleep(pause);
    }
    (void)write_all(0, input.substr(std::min(at, input.size())));
    _exit(0);
}

// A TCP connection over loopback: the client end writes, the server end is
// what the program reads.
void connect_over_loopback(Fd& client, Fd& server)
{
    const Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener.get() < 0 || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        fail("listen on loopback");
    client = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0 || connect(client.get(), reinterpret_cast<sockaddr*>(&address), size) != 0)
        fail("connect over loopback");
    server = Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (server.get() < 0)
        fail("accept");
}

// A FIFO that nothing names any more once both ends are open: the reading
// end is opened first, without waiting for a writer.
void open_fifo(Fd& reader, Fd& writer)
{
    char folder[] = "/tmp/readint-fifo-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        fail("mkdtemp");
    const std::string path = std::string(folder) + "/fifo";
    if (mkfifo(path.c_str(), 0600) != 0)
        fail("mkfifo");
    reader = Fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer = Fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    (void)unlink(path.c_str());
    (void)rmdir(folder);
    if (reader.get() < 0 || writer.get() < 0 || fcntl(reader.get(), F_SETFL, 0) != 0)
        fail("opening a FIFO");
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
    case Source::fifo:
        open_fifo(reader, writer);
        return;
    case Source::packets:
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
        connect_over_loopback(writer, reader);
        return;
    }
    reader = Fd(ends[0]);
    writer = Fd(ends[1]);
}

bool is_records(Source source) { return source == Source::seqpacket || source == Source::datagram; }

// The audit architecture of this machine's system calls, which a seccomp
// filter must check before it trusts a system call number.
#if defined(__x86_64__)
constexpr unsigned this_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_architecture = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned this_architecture = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr unsigned this_architecture = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned this_architecture = AUDIT_ARCH_RISCV64;
#elif defined(__s390x__)
constexpr unsigned this_architecture = AUDIT_ARCH_S390X;
#endif

// In a child before its exec: from now on, `call` fails with its errno when
// made on its descriptor. The filter compares the low 32 bits of the first
// argument, where a descriptor is.
bool install(const FailingCall& call)
{
    constexpr auto first_argument = static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
        (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : sizeof(std::uint32_t)));
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_architecture, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_argument),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.fd), 0, 1),
        BPF_STMT(
            BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(call.error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// The text of /proc/PID/NAME, or nothing where it cannot be read: a test
// without CAP_SYS_PTRACE may not read the io of another user's child, and
// sees its wchan as 0; /proc may be missing, or another PID namespace's.
std::string proc_file(int pid, std::string_view name)
{
    if (lacks(Ability::proc) != nullptr)
        return {};
    const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
    const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buf[4096];
    while (file.get() >= 0) {
        const ssize_t got = read(file.get(), buf, sizeof buf);
        if (got == 0)
            break;
        if (got < 0 && errno != EINTR)
            return {};
        if (got > 0)
            text.append(buf, static_cast<std::size_t>(got));
    }
    return text;
}

// The fields of /proc/PID/stat after the name, which is in parentheses and
// may hold any: the state first.
std::string stat_fields(int pid)
{
    const std::string line = proc_file(pid, "stat");
    const std::size_t after_name = line.rfind(") ");
    return after_name == std::string::npos ? "" : line.substr(after_name + 2);
}

// What a running process has done so far, as /proc shows it: reads and
// writes of any kind where the test may see them, where it sleeps, and
// processor time, the 12th and 13th fields of its stat. Unchanged over a
// while, it is stuck.
std::string progress_of(int pid)
{
    std::string all = proc_file(pid, "io") + proc_file(pid, "wchan");
    std::istringstream fields(stat_fields(pid));
    std::string field;
    for (int i = 0; i < 13 && fields >> field; ++i)
        if (i >= 11)
            all += " " + field;
    return all;
}

std::string asleep_where(int pid)
{
    std::string function = proc_file(pid, "wchan");
    if (function.empty() || function == "0")
        return lacks(Ability::proc) != nullptr ? "a place unknown (" + std::string(lacks(Ability::proc)) + ")"
                                               : "no kernel function it shows";
    return function;
}

// Whether a system call, at its entry, is of the kind on standard input.
bool is_input_call(const __ptrace_syscall_info& call, InputCall kind)
{
    const auto& [nr, args] = call.entry;
    if (args[0] != STDIN_FILENO)
        return false;
    const bool peek = ((nr == SYS_recvfrom && (args[3] & MSG_PEEK) != 0) ||
        (nr == SYS_recvmsg && (args[2] & MSG_PEEK) != 0));
    if (kind == InputCall::look)
        return nr == SYS_tee || peek;
    return !peek &&
        (nr == SYS_read || nr == SYS_readv || nr == SYS_preadv2 || nr == SYS_splice || nr == SYS_recvfrom ||
            nr == SYS_recvmsg);
}

// The next stop of a traced child, waited for without a limit of the
// child's own: it may block in a system call, and then it is stuck. Returns
// false if it ended instead, with how it ended in raw.
bool next_stop(int pid, int& raw)
{
    const Deadline deadline(patience);
    for (;;) {
        const pid_t done = waitpid(pid, &raw, WNOHANG | __WALL);
        if (done == pid)
            return WIFSTOPPED(raw);
        if (done < 0 && errno != EINTR)
            fail("waitpid");
        if (deadline.passed())
            gave_up("traced readint (pid " + std::to_string(pid) + ") to make a system call; asleep in " +
                asleep_where(pid));
        std::this_thread::yield();
    }
}

} // namespace

const std::vector<std::string>& readint_command()
{
    static const std::vector<std::string> command = [] {
        std::vector<std::string> parts = emulator();
        const char* chosen = std::getenv("READINT_BINARY");
        parts.emplace_back(chosen != nullptr && *chosen != '\0' ? chosen : READINT_PATH);
        return parts;
    }();
    return command;
}

bool emulated() { return readint_command().size() > 1; }

bool sanitized()
{
#if defined(READINT_SANITIZED)
    return std::getenv("READINT_BINARY") == nullptr;
#else
    return false;
#endif
}

Fd& Fd::operator=(Fd&& other) noexcept
{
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
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void make_pipe(Fd& read_end, Fd& write_end)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        fail("pipe2");
    read_end = Fd(ends[0]);
    write_end = Fd(ends[1]);
}

Fd open_or_fail(const char* path, int flags)
{
    Fd fd(open(path, flags | O_CLOEXEC));
    if (fd.get() < 0)
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return fd;
}

void wait_readable(int fd, std::string_view what)
{
    pollfd ready{fd, POLLIN, 0};
    for (;;) {
        const int got = poll(&ready, 1, static_cast<int>(patience.count()));
        if (got > 0)
            return;
        if (got == 0)
            gave_up(what);
        if (errno != EINTR)
            fail("poll");
    }
}

const char* name(Source source)
{
    switch (source) {
    case Source::file:
        return "file";
    case Source::pipe:
        return "pipe";
    case Source::fifo:
        return "fifo";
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

std::string source_name(const testing::TestParamInfo<Source>& info) { return name(info.param); }

Input::Input(Source source, std::string_view input, const std::vector<std::size_t>& pieces)
    : records_(is_records(source))
{
    if (source == Source::file) {
        char path[] = "/tmp/readint-input-XXXXXX";
        child_ = Fd(mkostemp(path, O_CLOEXEC));
        if (child_.get() < 0)
            fail("mkostemp");
        unlink(path);
        if (!write_all(child_.get(), input) || lseek(child_.get(), 0, SEEK_SET) != 0)
            fail("writing the input file");
        return;
    }
    Fd writer;
    make_source(source, child_, writer);
    // Every write to packets or records is one: the pieces given, or else
    // packets one byte each, with no pause between them.
    const bool one_byte_records = source == Source::packets && pieces.empty();
    writer_ = start_writer(std::move(writer), input,
        one_byte_records ? std::vector<std::size_t>(input.size(), 1) : pieces,
        source == Source::packets || records_ ? 0 : piece_pause);
}

Input::Input(Source source)
    : records_(is_records(source))
{
    make_source(source, child_, feed_);
    // So that a feed that does not fit is waited for with a limit. (Packets
    // are O_DIRECT, which must stay.)
    const int flags = fcntl(feed_.get(), F_GETFL);
    if (flags < 0 || fcntl(feed_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        fail("O_NONBLOCK");
}

Input::~Input()
{
    child_ = Fd();
    feed_ = Fd();
    if (writer_ > 0) {
        kill(writer_, SIGKILL);
        while (waitpid(writer_, nullptr, 0) < 0 && errno == EINTR) {}
    }
}

void Input::send(std::string_view bytes)
{
    if (feed_.get() < 0)
        throw std::logic_error("this input is fed by a writer of its own, or has ended");
    if (!write_all(feed_.get(), bytes))
        fail("feeding the input");
}

void Input::end() { feed_ = Fd(); }

std::string Input::rest()
{
    end();
    std::string all;
    if (!records_) {
        all = drain(child_.get()); // until the writer has written all and gone
    } else {
        // A datagram socket has no end: what is left is what is queued once
        // the writer has gone.
        const Deadline deadline(patience);
        char record[65536];
        for (bool writer_gone = writer_ < 0;;) {
            const ssize_t got = recv(child_.get(), record, sizeof record, MSG_DONTWAIT);
            if (got > 0) {
                all.append(record, static_cast<std::size_t>(got));
            } else if (writer_gone) {
                break;
            } else if (deadline.passed()) {
                gave_up("the writer of the records to end");
            } else {
                writer_gone = waitpid(writer_, nullptr, WNOHANG) == writer_;
                if (writer_gone)
                    writer_ = -1;
                std::this_thread::sleep_for(milliseconds(1));
            }
        }
    }
    if (writer_ > 0) {
        (void)reap(writer_, "the writer of the input to end");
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
    if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || fcntl(terminal, F_SETFD, FD_CLOEXEC) != 0)
        fail("FD_CLOEXEC");
    termios settings{};
    if (tcgetattr(terminal, &settings) != 0)
        fail("tcgetattr");
    if (mode == Mode::raw)
        cfmakeraw(&settings);
    else
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO); // the screen holds only what readint writes
    if (tcsetattr(terminal, TCSANOW, &settings) != 0)
        fail("tcsetattr");
}

Status exited(int code) { return {code, 0}; }
Status killed(int signal) { return {-1, signal}; }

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

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1))
    , out_(std::move(other.out_))
    , err_(std::move(other.err_))
    , waited_(other.waited_)
{
}

Child::~Child()
{
    if (!waited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, __WALL) < 0 && errno == EINTR) {}
    }
}

Outcome Child::wait()
{
    Outcome outcome;
    // The streams, and the child itself: a pidfd is readable once it ends.
    const Fd ended(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    if (ended.get() < 0)
        fail("pidfd_open");
    pollfd watched[3] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
    std::string* into[2] = {&outcome.out, &outcome.err};
    const Deadline whole_run(longest_run);
    auto last_progress = Clock::now();
    std::string progress = progress_of(pid_);
    int raw = 0;
    while (watched[0].fd >= 0 || watched[1].fd >= 0 || watched[2].fd >= 0) {
        const int ready = poll(watched, 3, 100);
        if (ready < 0 && errno != EINTR)
            fail("poll");
        bool wrote = false;
        for (int i = 0; ready > 0 && i < 2; ++i) {
            if (watched[i].fd < 0 || watched[i].revents == 0)
                continue;
            char buf[65536];
            const ssize_t got = read(watched[i].fd, buf, sizeof buf);
            if (got > 0) {
                into[i]->append(buf, static_cast<std::size_t>(got));
                wrote = true;
            } else if (got == 0 || errno != EINTR) {
                watched[i].fd = -1; // a negative descriptor is one poll skips
            }
        }
        if (ready > 0 && watched[2].revents != 0) {
            if (waitpid(pid_, &raw, 0) != pid_)
                fail("waitpid");
            waited_ = true;
            watched[2].fd = -1;
        }
        const std::string now = waited_ ? progress : progress_of(pid_);
        if (wrote || now != progress) {
            progress = now;
            last_progress = Clock::now();
        }
        // Where /proc shows nothing of it, a run is judged by its output alone,
        // and only against the limit of the whole run.
        const bool seen = waited_ || lacks(Ability::proc) == nullptr;
        const bool stuck = seen && Clock::now() - last_progress > patience;
        if (stuck || whole_run.passed()) {
            const std::string where =
                waited_ ? "its end, with its output held open by another process" : asleep_where(pid_);
            if (!waited_) {
                kill(pid_, SIGKILL);
                while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
                waited_ = true;
            }
            throw std::runtime_error("gave up waiting for readint (pid " + std::to_string(pid_) +
                ") to end: " +
                (stuck ? "no progress for " + std::to_string(patience.count() / 1000) + " s, asleep in "
                       : "still running after " + std::to_string(longest_run.count() / 1000) +
                            " s, last in ") +
                where + "; it wrote " + testing::PrintToString(outcome.out) + " and " +
                testing::PrintToString(outcome.err));
        }
    }
    outcome.status = WIFSIGNALED(raw) ? killed(WTERMSIG(raw)) : exited(WEXITSTATUS(raw));
    return outcome;
}

bool Child::hold_before(InputCall call, int nth)
{
    int raw = 0;
    if (!tracing_) {
        // At its exec.
        if (!next_stop(pid_, raw))
            report_end(raw, "stop at its exec, traced");
        if (ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
            return false;
        tracing_ = true;
    }
    int deliver = 0;
    for (int seen = 0;;) {
        if (ptrace(PTRACE_SYSCALL, pid_, nullptr, deliver) != 0)
            return false;
        if (!next_stop(pid_, raw))
            report_end(raw, "make its call on standard input, traced");
        deliver = WSTOPSIG(raw) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(raw);
        __ptrace_syscall_info info{};
        if (deliver == 0 && ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) > 0 &&
            info.op == PTRACE_SYSCALL_INFO_ENTRY && is_input_call(info, call) && ++seen == nth)
            return true;
    }
}

void Child::fail_if_ended(std::string_view waiting_for)
{
    siginfo_t info{};
    if (waited_ || waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 ||
        info.si_pid != pid_)
        return;
    int raw = 0;
    while (waitpid(pid_, &raw, __WALL) < 0 && errno == EINTR) {}
    report_end(raw, waiting_for);
}

void Child::report_end(int raw, std::string_view waiting_for)
{
    waited_ = true;
    // What it wrote, as far as it is there within a second: whatever it left
    // behind may hold its streams open.
    const Deadline deadline(milliseconds(1000));
    std::string wrote[2];
    const int streams[2] = {out_.get(), err_.get()};
    for (int i = 0; i < 2; ++i) {
        for (pollfd ready{streams[i], POLLIN, 0};
             streams[i] >= 0 && poll(&ready, 1, deadline.left_ms()) > 0;) {
            char buf[4096];
            const ssize_t got = read(streams[i], buf, sizeof buf);
            if (got <= 0 && !(got < 0 && errno == EINTR))
                break;
            if (got > 0)
                wrote[i].append(buf, static_cast<std::size_t>(got));
        }
    }
    const Status status = WIFSIGNALED(raw) ? killed(WTERMSIG(raw)) : exited(WEXITSTATUS(raw));
    throw std::runtime_error("readint (pid " + std::to_string(pid_) + ") ended, with " +
        testing::PrintToString(status) + ", while the test waited for it to " + std::string(waiting_for) +
        "; it wrote " + testing::PrintToString(wrote[1]) + " on standard error and " +
        testing::PrintToString(wrote[0]) + " on standard output");
}

bool Child::let_go()
{
    tracing_ = false;
    return ptrace(PTRACE_DETACH, pid_, nullptr, 0) == 0;
}

Child start(const Options& run)
{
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
        const int gate = run.start_gate < 0 ? -1 : fcntl(run.start_gate, F_DUPFD, 10);
        use_streams(from);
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
        if (run.file_size_limit)
            (void)signal(SIGXFSZ, SIG_IGN);
        for (const auto& [resource, limit] :
            {std::pair{RLIMIT_NOFILE, run.descriptor_limit}, std::pair{RLIMIT_STACK, run.stack_limit},
                std::pair{RLIMIT_AS, run.memory_limit}, std::pair{RLIMIT_FSIZE, run.file_size_limit}}) {
            const rlimit both{limit.value_or(0), limit.value_or(0)};
            if (limit && setrlimit(resource, &both) != 0)
                _exit(126);
        }
        if (run.failing && !install(*run.failing))
            _exit(126);
        if (run.locked_before_exec) {
            struct flock range {};
            range.l_type = F_RDLCK;
            range.l_whence = SEEK_SET;
            range.l_start = run.locked_before_exec->first;
            const off_t span = run.locked_before_exec->second - run.locked_before_exec->first;
            range.l_len = span == std::numeric_limits<off_t>::max() ? 0 : span + 1; // 0: to the end
            if (fcntl(STDIN_FILENO, F_SETLK, &range) != 0)
                _exit(126);
        }
        if (run.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        execve(argv[0], argv.data(), run.env.empty() ? environ : envp.data());
        _exit(127);
    }
    return Child(pid, std::move(out_read), std::move(err_read));
}

Outcome run(Source source, std::string_view input, Options options)
{
    Input in(source, input);
    options.in = in.child_end();
    Outcome outcome = run(options);
    outcome.rest = in.rest();
    return outcome;
}

const char* cannot_start_without_descriptors()
{
    static const bool can = [] {
        Options options;
        options.descriptor_limit = 0;
        return run(Source::file, "", options).status == exited(0);
    }();
    return can ? nullptr
               : "this readint cannot start with no descriptor to spare "
                 "(a dynamic build's loader, or an emulator, opens files to start)";
}

bool become_nobody()
{
    return setgroups(0, nullptr) == 0 && setresgid(nobody, nobody, nobody) == 0 &&
        setresuid(nobody, nobody, nobody) == 0;
}

namespace {

// Runs a program other than readint, with nothing on standard input, and
// collects what it wrote and how it ended.
Outcome run_command(std::vector<std::string> command)
{
    std::vector<char*> argv = pointers(command);
    const Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null.get() < 0)
        fail("/dev/null");
    Fd out_read, out_write, err_read, err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        use_streams({null.get(), out_write.get(), err_write.get()});
        if (close_range(3, ~0U, 0) != 0)
            _exit(126);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    out_write = Fd();
    err_write = Fd();
    return Child(pid, std::move(out_read), std::move(err_read)).wait();
}

// Why a command failed, in one line: what it wrote on standard error, else
// how it ended; nothing where it succeeded.
std::string failure_of(const std::vector<std::string>& command)
{
    const Outcome got = run_command(command);
    if (got.status == exited(0))
        return {};
    std::string why;
    for (const char c : got.err)
        if (std::isspace(static_cast<unsigned char>(c)) == 0)
            why += c;
        else if (!why.empty() && why.back() != ' ')
            why += ' ';
    if (!why.empty() && why.back() == ' ')
        why.pop_back();
    return why.empty() ? testing::PrintToString(got.status) : why;
}

std::string probe_proc()
{
    char self[32] = {};
    const ssize_t size = readlink("/proc/self", self, sizeof self - 1);
    if (size < 0)
        return std::string("no /proc, which shows where readint waits: ") + std::strerror(errno);
    if (std::string_view(self, static_cast<std::size_t>(size)) != std::to_string(getpid()))
        return "the /proc here is another PID namespace's, and cannot show where readint waits";
    return {};
}

std::string probe_another_user()
{
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
        _exit(become_nobody() ? 0 : errno);
    const int raw = reap(pid, "a child to become user nobody");
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0)
        return std::string("cannot become user nobody: ") + std::strerror(WEXITSTATUS(raw));
    const Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    Options options = on(null.get());
    options.as_nobody = true;
    const Outcome got = run(options);
    if (got.status != exited(0))
        return "user nobody cannot run readint: " + testing::PrintToString(got.status) + ", " +
            testing::PrintToString(got.err);
    return {};
}

// A child traced to a system call, as Child::hold_before traces readint.
std::string probe_tracing()
{
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(errno);
        (void)raise(SIGSTOP);
        _exit(0);
    }
    int raw = 0;
    if (!next_stop(pid, raw))
        return std::string("cannot be traced: ") + std::strerror(WIFEXITED(raw) ? WEXITSTATUS(raw) : 0);
    std::string why;
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0 ||
        ptrace(PTRACE_SYSCALL, pid, nullptr, 0) != 0)
        why = std::string("cannot trace a child to its system calls: ") + std::strerror(errno);
    else if (!next_stop(pid, raw) || WSTOPSIG(raw) != (SIGTRAP | 0x80) ||
        ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
        why = "cannot trace a child to its system calls";
    if (!WIFEXITED(raw) && !WIFSIGNALED(raw)) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {}
    }
    return why;
}

std::string probe_loop_devices()
{
    char path[] = "/tmp/readint-loop-XXXXXX";
    const Fd backing(mkostemp(path, O_CLOEXEC));
    if (backing.get() < 0)
        fail("mkostemp");
    unlink(path);
    if (ftruncate(backing.get(), 65536) != 0)
        fail("ftruncate");
    const std::string why = attach_loop(backing.get(), 512).why_not;
    return why.empty() ? why : "cannot set up a loop device: " + why;
}

// unshare(1)'s options for a namespace of the kind, and what prepares it
// before "$@" runs there. A new mount namespace's copy of /proc is made
// private before anything is mounted on it, so that no mount reaches the
// tests' own namespace, whatever the propagation of their mounts. (unshare's
// --mount-proc, and any --propagation but unchanged, would change / first,
// which fails where / is no mount point, as in a chroot.)
struct Unshare {
    const char* name;
    const char* options;
    const char* inside;
};

Unshare unshare_for(Ability kind)
{
    switch (kind) {
    case Ability::user_namespace:
        return {"user", "--user --map-root-user", ""};
    case Ability::mount_namespace:
        return {"mount", "--mount --propagation unchanged",
            "sh -c 'mount --make-rprivate /proc && mount -t tmpfs none /proc && exec \"$@\"' sh"};
    case Ability::pid_namespace:
        return {"PID", "--pid --fork --mount --propagation unchanged",
            "sh -c 'mount --make-rprivate /proc && mount -t proc proc /proc && exec \"$@\"' sh"};
    case Ability::network_namespace:
        return {"network", "--net", ""};
    case Ability::time_namespace:
        return {"time", "--time", ""};
    case Ability::proc:
    case Ability::another_user:
    case Ability::tracing:
    case Ability::loop_devices:
        break;
    }
    throw std::logic_error("not a namespace");
}

std::string unshare_script(Ability kind, bool in_user_namespace, std::string_view options)
{
    const Unshare form = unshare_for(kind);
    return std::string("exec unshare ") + (in_user_namespace ? "--user --map-root-user " : "") +
        form.options + " " + std::string(options) + " " + form.inside + " \"$@\"";
}

// What a probe of an ability found: why the machine lacks it, if it does;
// for a namespace, whether it is had inside a user namespace of one's own,
// as a plain user, or root without CAP_SYS_ADMIN, may have one.
struct Probe {
    std::string why_not;
    bool in_user_namespace = false;
};

const Probe& probed(Ability ability);

Probe probe_namespace(Ability kind)
{
    // A time namespace with its clocks moved, which takes CAP_SYS_TIME there.
    const std::string_view options = kind == Ability::time_namespace ? "--monotonic=1 --boottime=1" : "";
    const auto failure = [&](bool in_user_namespace) {
        return failure_of({"/bin/sh", "-c", unshare_script(kind, in_user_namespace, options), "sh", "true"});
    };
    const std::string why = failure(false);
    if (why.empty())
        return {};
    const std::string no = std::string("no ") + unshare_for(kind).name + " namespace of one's own: " + why;
    if (kind == Ability::user_namespace)
        return {no};
    if (const std::string& no_user = probed(Ability::user_namespace).why_not; !no_user.empty())
        return {no + "; " + no_user};
    const std::string inside = failure(true);
    if (!inside.empty())
        return {no + "; nor in a user namespace: " + inside};
    return {"", true};
}

Probe probe(Ability ability)
{
    switch (ability) {
    case Ability::proc:
        return {probe_proc()};
    case Ability::another_user:
        return {probe_another_user()};
    case Ability::tracing:
        return {probe_tracing()};
    case Ability::loop_devices:
        return {probe_loop_devices()};
    case Ability::user_namespace:
    case Ability::mount_namespace:
    case Ability::pid_namespace:
    case Ability::network_namespace:
    case Ability::time_namespace:
        break;
    }
    return probe_namespace(ability);
}

// Each ability is probed the first time it is asked for, and only then.
// The tests run in one thread.
const Probe& probed(Ability ability)
{
    static std::map<Ability, Probe> found;
    auto known = found.find(ability);
    if (known == found.end())
        known = found.emplace(ability, probe(ability)).first;
    return known->second;
}

} // namespace

const char* lacks(Ability ability)
{
    const std::string& why = probed(ability).why_not;
    return why.empty() ? nullptr : why.c_str();
}

std::string in_namespace(Ability kind, std::string_view options)
{
    return unshare_script(kind, probed(kind).in_user_namespace, options);
}

AttachedLoop attach_loop(int backing, unsigned block_size)
{
    AttachedLoop loop;
    const auto failed = [&](std::string what) {
        loop.error = errno;
        loop.why_not = std::move(what) + ": " + std::strerror(errno);
        return std::move(loop);
    };
    const Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.get() < 0)
        return failed("/dev/loop-control");
    // Devices are set up one at a time: a descriptor another test opens on a
    // device while it is configured would spoil it (see below).
    while (flock(control.get(), LOCK_EX) != 0 && errno == EINTR) {}
    // Another program may take the same free device first: then try again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0)
            return failed("LOOP_CTL_GET_FREE");
        const std::string name = "/dev/loop" + std::to_string(number);
        Fd device(open(name.c_str(), O_RDWR | O_CLOEXEC));
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        config.block_size = block_size;
        config.info.lo_flags = LO_FLAGS_READ_ONLY;
        if (device.get() < 0 || ioctl(device.get(), LOOP_CONFIGURE, &config) != 0) {
            if (errno == EBUSY)
                continue;
            return failed(device.get() < 0
                    ? name
                    : "LOOP_CONFIGURE with " + std::to_string(block_size) + "-byte blocks");
        }
        // Buffered reads of a device whose blocks are larger than a page fail
        // with EIO once a descriptor was open on it while it was configured,
        // until all are closed; so the device is held by one opened afresh,
        // which also detaches it when it closes.
        device = Fd();
        loop.device = Fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
        if (loop.device.get() < 0)
            return failed(name);
        loop_info64 info{};
        if (ioctl(loop.device.get(), LOOP_GET_STATUS64, &info) == 0) {
            info.lo_flags |= LO_FLAGS_AUTOCLEAR;
            (void)ioctl(loop.device.get(), LOOP_SET_STATUS64, &info);
        }
        loop.name = name;
        return loop;
    }
    errno = EBUSY;
    return failed("no free loop device");
}

namespace {

// The names of `where`, for a message.
std::string one_of(std::initializer_list<std::string_view> where)
{
    std::string names;
    for (const std::string_view name : where)
        names += (names.empty() ? "" : " or ") + std::string(name);
    return names;
}

bool asleep_as(Child& child, std::initializer_list<std::string_view> where, std::string_view waiting_for)
{
    const Deadline deadline(patience);
    while (!deadline.passed()) {
        child.fail_if_ended(waiting_for);
        const std::string function = proc_file(child.pid(), "wchan");
        for (const std::string_view part : where)
            if (function.find(part) != std::string::npos)
                return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
}

} // namespace

bool asleep_in(Child& child, std::initializer_list<std::string_view> where)
{
    return asleep_as(child, where, "be asleep in " + one_of(where));
}

void stop(Child& child)
{
    if (kill(child.pid(), SIGSTOP) != 0)
        fail("SIGSTOP");
    const Deadline deadline(patience);
    while (stat_fields(child.pid()).substr(0, 1) != "T") {
        child.fail_if_ended("stop");
        if (deadline.passed())
            gave_up("readint (pid " + std::to_string(child.pid()) + ") to stop");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void resume(const Child& child)
{
    if (kill(child.pid(), SIGCONT) != 0)
        fail("SIGCONT");
}

bool waiting_for_input(Child& child)
{
    return asleep_as(
        child, {"pipe_read", "pipe_wait", "unix_stream", "sk_wait", "wait_woken", "poll"}, "wait for input");
}

bool waiting_in_line(Child& child) { return asleep_in(child, {"poll_schedule_timeout", "nanosleep"}); }

// poll, or select where poll is refused: the kernel waits in the same place.
bool waiting_for_output(Child& child) { return asleep_as(child, {"poll"}, "wait for its output to drain"); }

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
    while (got.size() < ending.size() || std::string_view(got).substr(got.size() - ending.size()) != ending) {
        wait_readable(
            fd, testing::PrintToString(std::string(ending)) + " after " + testing::PrintToString(got));
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string transcript(std::string_view value) { return "Enter an integer:n = " + std::string(value) + "\n"; }

std::string reason(int error)
{
    static std::map<int, std::string> known;
    if (const auto found = known.find(error); found != known.end())
        return found->second;
    std::vector<std::string> command = emulator();
    command.emplace_back(REASON_PATH);
    command.push_back(std::to_string(error));
    const Outcome got = run_command(command);
    if (got.status != exited(0) || got.out.empty())
        throw std::runtime_error("no reason for errno " + std::to_string(error));
    return known[error] = got.out;
}

std::string read_error(int error) { return "readint: read error: " + reason(error) + "\n"; }
std::string write_error(int error) { return "readint: write error: " + reason(error) + "\n"; }

} // namespace harness
