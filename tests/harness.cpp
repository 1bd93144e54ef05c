#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

// Between the pieces of an input that arrives over time.
constexpr useconds_t piece_pause = 50'000;

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t put = write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return; // the reader has gone; what is left is not wanted
        bytes.remove_prefix(static_cast<std::size_t>(put));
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
    std::size_t at = 0;
    for (const std::size_t piece : pieces) {
        write_all(fd.get(), input.substr(std::min(at, input.size()), piece));
        at += piece;
        if (pause != 0)
            usleep(pause);
    }
    write_all(fd.get(), input.substr(std::min(at, input.size())));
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

// The build's emulator for its target, in words split at blanks; empty when
// the tests run natively.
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

// Runs `command` with `args` after it, by execve: returns only on failure.
void exec(std::vector<std::string> command, const std::vector<std::string>& args, char** env)
{
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (auto& arg : command)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), env);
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
    }
    return "?";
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

Status exited(int code) { return {code, 0}; }
Status killed(int signal) { return {-1, signal}; }

int spawn(const Streams& streams, const Options& options)
{
    std::vector<std::string> env = options.env;
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& var : env)
        envp.push_back(var.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        const int from[3] = {streams.in, streams.out, streams.err};
        for (int target = 0; target < 3; ++target) {
            if (from[target] < 0)
                close(target);
            else if (dup2(from[target], target) < 0)
                _exit(126);
        }
        if (options.start_gate >= 0) {
            char byte = 0;
            while (read(options.start_gate, &byte, 1) < 0 && errno == EINTR) {}
        }
        // Whatever the test runner left open stays out of the program.
        if (close_range(3, ~0U, 0) != 0)
            _exit(126);
        (void)signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        if (options.descriptor_limit != 0) {
            const rlimit limit{options.descriptor_limit, options.descriptor_limit};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(126);
        }
        if (options.stack_limit != 0) {
            const rlimit limit{options.stack_limit, options.stack_limit};
            if (setrlimit(RLIMIT_STACK, &limit) != 0)
                _exit(126);
        }
        exec(readint_command(), options.args, options.env.empty() ? environ : envp.data());
        _exit(127);
    }
    return pid;
}

Status wait_for(int pid)
{
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
    if (WIFSIGNALED(raw))
        return killed(WTERMSIG(raw));
    return exited(WEXITSTATUS(raw));
}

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

std::string read_until(int fd, std::string_view ending)
{
    std::string got;
    while (got.size() < ending.size() || std::string_view(got).substr(got.size() - ending.size()) != ending) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10'000) <= 0)
            break;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

void make_pipe(Fd& read_end, Fd& write_end)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        fail("pipe2");
    read_end = Fd(ends[0]);
    write_end = Fd(ends[1]);
}

Input::Input(Source source, std::string_view input, const std::vector<std::size_t>& pieces)
{
    switch (source) {
    case Source::file: {
        char path[] = "/tmp/readint-input-XXXXXX";
        child_ = Fd(mkostemp(path, O_CLOEXEC));
        if (child_.get() < 0)
            fail("mkostemp");
        unlink(path);
        write_all(child_.get(), input);
        lseek(child_.get(), 0, SEEK_SET);
        break;
    }
    case Source::pipe: {
        Fd write_end;
        make_pipe(child_, write_end);
        writer_ = start_writer(std::move(write_end), input, pieces, piece_pause);
        break;
    }
    case Source::packets: {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_DIRECT) != 0)
            fail("pipe2 O_DIRECT");
        // Every write is a record: the pieces given, or else one byte each,
        // with no pause between them.
        child_ = Fd(ends[0]);
        writer_ = start_writer(
            Fd(ends[1]), input, pieces.empty() ? std::vector<std::size_t>(input.size(), 1) : pieces, 0);
        break;
    }
    case Source::socket: {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            fail("socketpair");
        child_ = Fd(ends[0]);
        writer_ = start_writer(Fd(ends[1]), input, pieces, piece_pause);
        break;
    }
    case Source::tcp: {
        Fd client, server;
        connect_over_loopback(client, server);
        child_ = std::move(server);
        writer_ = start_writer(std::move(client), input, pieces, piece_pause);
        break;
    }
    }
}

Input::~Input()
{
    child_ = Fd();
    if (writer_ > 0)
        while (waitpid(writer_, nullptr, 0) < 0 && errno == EINTR) {}
}

std::string Input::rest() { return drain(child_.get()); }

Outcome run_on(int in, const Options& options)
{
    Fd out_read, out_write, err_read, err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    const int pid = spawn({in, out_write.get(), err_write.get()}, options);
    out_write = Fd();
    err_write = Fd();
    Outcome outcome;
    outcome.out = drain(out_read.get());
    outcome.err = drain(err_read.get());
    outcome.status = wait_for(pid);
    return outcome;
}

Outcome run(Source source, std::string_view input, const Options& options)
{
    Input in(source, input);
    Outcome outcome = run_on(in.child_end(), options);
    outcome.rest = in.rest();
    return outcome;
}

std::string transcript(std::string_view value) { return "Enter an integer:n = " + std::string(value) + "\n"; }

std::string reason(int error)
{
    Fd out_read, out_write;
    make_pipe(out_read, out_write);
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        dup2(out_write.get(), STDOUT_FILENO);
        std::vector<std::string> command = emulator();
        command.emplace_back(REASON_PATH);
        exec(command, {std::to_string(error)}, environ);
        _exit(127);
    }
    out_write = Fd();
    std::string text = drain(out_read.get());
    if (wait_for(pid) != exited(0) || text.empty())
        throw std::runtime_error("no reason for errno " + std::to_string(error));
    return text;
}

} // namespace harness
