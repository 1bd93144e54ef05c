#include "spawn.hpp"

#include "patience.hpp"
#include "program.hpp"
#include "record_locks.hpp"
#include "sharer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <limits>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace harness {

namespace {

// The user and group of runs as another user.
constexpr uid_t nobody = 65534;

// Where the sharer of Options::locked_with_a_sharer finds its descriptor.
constexpr int sharer_until = 3;

// argv for execve: pointers into `words`, which must outlive it.
std::vector<char*> pointers(std::vector<std::string>& words)
{
    std::vector<char*> all;
    all.reserve(words.size() + 1);
    for (auto& word : words)
        all.push_back(word.data());
    // execve finds the end of the list by this null pointer.
    all.push_back(nullptr);
    return all;
}

std::vector<std::string> command_for(const Options& run)
{
    std::vector<std::string> command = run.as_nobody ? nobodys_readint_command() : readint_command();
    command.insert(command.end(), run.args.begin(), run.args.end());
    // The word after the script becomes $0, so "$@" in the script is exactly the readint command
    // with its arguments.
    if (!run.shell.empty())
        command.insert(command.begin(), {"/bin/sh", "-c", run.shell, "sh"});
    return command;
}

// In a child between fork and exec: the descriptors `from` become its
// standard streams, a negative one closed. They are moved out of the way
// first, so that no dup2 overwrites one still needed.
void use_streams(const int (&from)[3])
{
    int moved[3];
    // F_DUPFD takes the lowest free descriptor from 10 up, out of reach of the targets 0 to 2.
    // With from = {1, 0, -1}, a direct dup2 of 1 onto 0 would lose the old 0 before it is copied
    // to 1.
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

// In a child between fork and exec: what the options ask of readint's
// process, past its standard streams; ends the child where it cannot.
void prepare(const Options& run)
{
    (void)signal(SIGPIPE, run.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    if (run.as_nobody && !become_nobody())
        _exit(126);
    // Again after the change of user, which clears it: a test killed
    // mid-run leaves no readint waiting for ever behind it.
    if (!end_with_the_test(getppid()))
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
        const auto [first, last] = *run.locked_before_exec;
        const off_t length =
            last == std::numeric_limits<off_t>::max() ? 0 : last - first + 1; // 0: to the end
        if (!lock(STDIN_FILENO, F_SETLK, F_RDLCK, first, length))
            _exit(126);
    }
    if (run.locked_with_a_sharer) {
        const Options::SharedLock& shared = *run.locked_with_a_sharer;
        if (!lock(STDIN_FILENO, F_SETLK, F_RDLCK, shared.first, shared.last - shared.first + 1) ||
            !start_sharer(sharer_until, -1))
            _exit(126);
    }
    if (run.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        _exit(126);
}

} // namespace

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
    Watched watched{running_name(), !run.shell.empty(), file_of(run.in), run.in};

    const pid_t test = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        failed("fork");
    if (pid == 0) {
        // Before the gate too, which a killed test's other children hold open.
        if (!end_with_the_test(test))
            _exit(126);
        const int gate = run.start_gate < 0 ? -1 : fcntl(run.start_gate, F_DUPFD, 10);
        use_streams(from);
        if (gate >= 0) {
            char byte = 0;
            while (read(gate, &byte, 1) < 0 && errno == EINTR) {}
        }
        // Whatever the test runner left open stays out of the program; a
        // sharer's descriptor (Options::locked_with_a_sharer) stays out of
        // it too, as it closes on exec.
        const bool sharer = run.locked_with_a_sharer.has_value();
        if (sharer && dup3(run.locked_with_a_sharer->until, sharer_until, O_CLOEXEC) != sharer_until)
            _exit(126);
        if (close_range(sharer ? sharer_until + 1 : 3, ~0U, 0) != 0)
            _exit(126);
        prepare(run);
        execve(argv[0], argv.data(), run.env.empty() ? environ : envp.data());
        _exit(127);
    }
    return Child(pid, std::move(out_read), std::move(err_read), std::move(watched));
}

Outcome run_command(std::vector<std::string> command)
{
    std::vector<char*> argv = pointers(command);
    const Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null.get() < 0)
        failed("/dev/null");
    Fd out_read, out_write, err_read, err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    const pid_t pid = fork();
    if (pid < 0)
        failed("fork");
    if (pid == 0) {
        use_streams({null.get(), out_write.get(), err_write.get()});
        if (close_range(3, ~0U, 0) != 0)
            _exit(126);
        // execve does not search PATH, so the first word of the command has to be a path.
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    // A pipe reads as ended only when its last write end is closed, so the parent gives up its own
    // before it waits.
    out_write = Fd();
    err_write = Fd();
    return Child(pid, std::move(out_read), std::move(err_read), Watched{}).wait();
}

std::string failure_of(const std::vector<std::string>& command)
{
    const Outcome got = run_command(command);
    if (got.status == exited(0))
        return {};
    std::string why;
    // Each run of white space becomes one space and none is left at the ends: " no\n  such file\n"
    // gives "no such file".
    for (const char c : got.err)
        if (std::isspace(static_cast<unsigned char>(c)) == 0)
            why += c;
        else if (!why.empty() && why.back() != ' ')
            why += ' ';
    if (!why.empty() && why.back() == ' ')
        why.pop_back();
    return why.empty() ? testing::PrintToString(got.status) : why;
}

bool end_with_the_test(pid_t test)
{
    // A test that ended before the call sends no signal: then it is gone.
    return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == test;
}

bool become_nobody()
{
    // The user changes last, as the calls for the groups need the privilege that it gives up.
    // Real, effective and saved ids all change, so there is no way back.
    return setgroups(0, nullptr) == 0 && setresgid(nobody, nobody, nobody) == 0 &&
        setresuid(nobody, nobody, nobody) == 0;
}

void Helper::watch()
{
    if (pid_ < 0)
        failed("fork");
    ended_ = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    if (ended_.get() < 0) {
        // A constructor that throws gets no destructor call, so the child is killed and reaped
        // here; errno is kept across that for the report on pidfd_open.
        const int error = errno;
        (void)kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        errno = error;
        failed("pidfd_open");
    }
}

Helper::Helper(Helper&& other) noexcept
    : pid_(std::exchange(other.pid_, -1))
    , ended_(std::move(other.ended_))
{
}

Helper& Helper::operator=(Helper&& other) noexcept
{
    // Without this check, assigning a helper to itself would kill its process.
    if (this != &other) {
        end();
        pid_ = std::exchange(other.pid_, -1);
        ended_ = std::move(other.ended_);
    }
    return *this;
}

Helper::~Helper() { end(); }

void Helper::end()
{
    // The test also guards kill, for which -1 means every process it may signal and 0 the caller's
    // own group.
    if (pid_ > 0) {
        (void)kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }
}

int Helper::reap(std::string_view what)
{
    // The pidfd turns readable when the process ends, so the waitpid below does not block and the
    // wait can have a limit. One deadline covers the whole loop; an interrupted poll does not
    // start it afresh.
    pollfd gone{ended_.get(), POLLIN, 0};
    for (const Deadline deadline(patience); pid_ > 0;) {
        const int ready = poll(&gone, 1, deadline.left_ms());
        if (ready < 0 && errno != EINTR)
            failed("poll");
        if (ready > 0) {
            int raw = 0;
            while (waitpid(pid_, &raw, 0) < 0)
                if (errno != EINTR)
                    failed("waitpid");
            pid_ = -1;
            return raw;
        }
        if (deadline.passed()) {
            end();
            gave_up(what);
        }
    }
    throw std::logic_error("no helper to reap");
}

bool Helper::ended()
{
    pollfd gone{ended_.get(), POLLIN, 0};
    // An empty helper, or one already reaped, counts as ended. The wait status is dropped here, so
    // a caller that needs it uses reap.
    if (pid_ <= 0)
        return true;
    if (poll(&gone, 1, 0) <= 0)
        return false;
    (void)reap("a helper that has ended");
    return true;
}

void await_ready(Helper& helper, const Fd& ready, std::string_view what)
{
    wait_readable(ready.get(), what);
    char byte = 0;
    // A read of 0 means that all write ends are closed, as when the helper ended early. This needs
    // the caller to have closed its own write end first, as ready_helper does.
    if (read(ready.get(), &byte, 1) == 1)
        return;
    const int raw = helper.reap(what);
    throw std::runtime_error(
        std::string(what) + " failed: its helper ended, with " + testing::PrintToString(status_of(raw)));
}

} // namespace harness
