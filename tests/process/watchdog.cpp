#include "watchdog.hpp"

#include "patience.hpp"
#include "proc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a readint that keeps making progress may run.
constexpr milliseconds longest_run{110'000};

// How long a crowd may go without any of its readint writing, reading or
// taking anything, or ending: each reports its number as soon as it has
// it, and the next takes its turn as soon as the one ahead has gone.
constexpr milliseconds crowd_patience{5'000};

// How long what readint runs in may take to set up: namespaces, on a
// loaded machine.
constexpr milliseconds longest_setup{60'000};

// How many readint of a crowd a failure describes: a crowd's worth.
constexpr std::size_t most_reported = 16;

// How often /proc is looked at while nothing comes.
constexpr milliseconds look_every{100};

std::string in_seconds(milliseconds limit) { return std::to_string(limit.count() / 1000) + " s"; }

// The processes under pid, nearest first: what a wrapper runs.
std::vector<int> descendants(int pid)
{
    std::vector<int> found;
    std::vector<int> parents = {pid};
    while (!parents.empty() && found.size() < 64) {
        const int parent = parents.back();
        parents.pop_back();
        for (const int child : children_of(parent)) {
            found.push_back(child);
            parents.push_back(child);
        }
    }
    return found;
}

// readint's process: pid itself, or the first under it that has readint's
// name; 0 while none has.
int running_readint(int pid, const std::string& program)
{
    if (name_of(pid) == program)
        return pid;
    for (const int below : descendants(pid))
        if (name_of(below) == program)
            return below;
    return 0;
}

// Kills the child and whatever it started: a wrapper's namespaces and
// readint in them go with it. Reaps the child.
void kill_and_reap(int pid)
{
    for (const int below : descendants(pid))
        (void)kill(below, SIGKILL);
    (void)kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {}
}

// SIGCHLD held back and read from a signalfd while a wait lasts, so that a
// child's change of state wakes poll, and none is missed between a look at
// the child and the poll.
class ChildSignals {
public:
    ChildSignals()
    {
        (void)sigemptyset(&chld_);
        (void)sigaddset(&chld_, SIGCHLD);
        if (sigprocmask(SIG_BLOCK, &chld_, &before_) != 0)
            failed("sigprocmask");
        fd_ = Fd(signalfd(-1, &chld_, SFD_CLOEXEC | SFD_NONBLOCK));
        if (fd_.get() < 0) {
            (void)sigprocmask(SIG_SETMASK, &before_, nullptr);
            failed("signalfd");
        }
    }
    ChildSignals(const ChildSignals&) = delete;
    ChildSignals& operator=(const ChildSignals&) = delete;
    ~ChildSignals() { (void)sigprocmask(SIG_SETMASK, &before_, nullptr); }

    // Sleeps until a child changes state, or the deadline passes.
    void wait(const Deadline& deadline) const
    {
        pollfd ready{fd_.get(), POLLIN, 0};
        if (poll(&ready, 1, deadline.left_ms()) <= 0)
            return;
        signalfd_siginfo info{};
        while (read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {}
    }

private:
    sigset_t chld_{};
    sigset_t before_{};
    Fd fd_;
};

} // namespace

// How a wait judges progress: by each readint's own reads and writes, as
// /proc and its input show them, or, for a crowd, also by its numbers
// taken, which each reports as it takes it.
enum class Judged : std::uint8_t { by_its_reads, as_a_crowd };

class Watchdog {
public:
    Watchdog(const std::vector<Child*>& children, Judged judged)
        : judged_(judged)
    {
        watches_.reserve(children.size());
        for (Child* child : children) {
            Watch& w = watches_.emplace_back();
            w.child = child;
            w.ended = Fd(static_cast<int>(syscall(SYS_pidfd_open, child->pid_, 0)));
            if (w.ended.get() < 0)
                failed("pidfd_open");
            w.streams[0] = child->out_.get();
            w.streams[1] = child->err_.get();
            // Without a wrapper, readint runs as soon as the child does.
            if (!child->watched_.program.empty() && !child->watched_.wrapped)
                w.readint = child->pid_;
            w.seen = progress_of(w);
            w.cpu_then = w.seen.cpu_ms;
        }
    }

    std::vector<Outcome> wait()
    {
        const Deadline whole_run(longest_run);
        const Deadline setup(longest_setup);
        auto last_progress = Clock::now();
        while (!all_done()) {
            const bool came = read_what_is_ready();
            if (look_at_progress() || came) {
                last_progress = Clock::now();
                for (Watch& w : watches_)
                    w.cpu_then = w.seen.cpu_ms;
            }
            if (setup.passed())
                for (const Watch& w : watches_)
                    if (!w.done() && w.setting_up())
                        give_up("what it runs in was still being set up after " + in_seconds(longest_setup));
            if (judged()) {
                const milliseconds limit = judged_ == Judged::as_a_crowd ? crowd_patience : patience;
                if (Clock::now() - last_progress > limit)
                    give_up("no progress for " + in_seconds(limit));
                if (spinning())
                    give_up("it used " + std::to_string(longest_spin.count()) +
                        " ms of processor time, and wrote, read and took nothing: it loops");
            }
            if (whole_run.passed())
                give_up("still running after " + in_seconds(longest_run));
        }
        std::vector<Outcome> outcomes;
        outcomes.reserve(watches_.size());
        for (Watch& w : watches_) {
            w.outcome.status = status_of(w.raw);
            outcomes.push_back(std::move(w.outcome));
        }
        return outcomes;
    }

private:
    // What shows of a readint's progress, besides its output: what it read
    // and wrote as /proc shows it, and what is left of its input; and the
    // processor time it has used. Empty, or -1, where it does not show.
    struct Progress {
        std::string io;
        int unread = -1;
        long cpu_ms = -1;
    };

    struct Watch {
        Child* child = nullptr;
        Outcome outcome;
        Fd ended;            // a pidfd, readable once the child has ended
        int streams[2] = {}; // the captured out and err; -1 once at their end
        int readint = 0;     // readint's process, once it runs; -1 where only its output shows it
        Progress seen;
        long cpu_then = -1; // its processor time at the last progress, in milliseconds
        int raw = 0;        // its wait status, once reaped

        bool done() const { return child->waited_ && streams[0] < 0 && streams[1] < 0; }
        bool setting_up() const { return !child->watched_.program.empty() && readint == 0; }
        int pid() const { return readint > 0 ? readint : child->pid_; }
        bool spun() const { return cpu_then >= 0 && seen.cpu_ms - cpu_then >= longest_spin.count(); }
    };

    static Progress progress_of(const Watch& w)
    {
        Progress now;
        if (w.readint == 0 || w.child->waited_)
            return now;
        now.io = proc_file(w.pid(), "io");
        const Watched& watched = w.child->watched_;
        // The test's descriptor, while it is still of the same file.
        if (watched.input && file_of(watched.input_fd) == watched.input &&
            ioctl(watched.input_fd, FIONREAD, &now.unread) != 0)
            now.unread = -1;
        now.cpu_ms = processor_ms(w.pid());
        return now;
    }

    bool all_done() const
    {
        for (const Watch& w : watches_)
            if (!w.done())
                return false;
        return true;
    }

    // Reads what the children wrote, and reaps those that ended, waiting
    // for either a while. Returns whether anything came.
    bool read_what_is_ready()
    {
        std::vector<pollfd> ready;
        std::vector<std::pair<Watch*, int>> whose; // the watch, and the stream; 2 for its end
        for (Watch& w : watches_) {
            for (int i = 0; i < 2; ++i)
                if (w.streams[i] >= 0) {
                    ready.push_back({w.streams[i], POLLIN, 0});
                    whose.emplace_back(&w, i);
                }
            if (!w.child->waited_) {
                ready.push_back({w.ended.get(), POLLIN, 0});
                whose.emplace_back(&w, 2);
            }
        }
        const int count = poll(ready.data(), ready.size(), static_cast<int>(look_every.count()));
        if (count < 0 && errno != EINTR)
            failed("poll");
        bool came = false;
        for (std::size_t i = 0; count > 0 && i < ready.size(); ++i) {
            if (ready[i].revents == 0)
                continue;
            auto [w, stream] = whose[i];
            if (stream == 2) {
                if (waitpid(w->child->pid_, &w->raw, 0) != w->child->pid_)
                    failed("waitpid");
                w->child->waited_ = true;
                came = true;
                continue;
            }
            char buf[65536];
            const ssize_t got = read(w->streams[stream], buf, sizeof buf);
            if (got > 0) {
                (stream == 0 ? w->outcome.out : w->outcome.err).append(buf, static_cast<std::size_t>(got));
                // What readint writes first is its prompt: it runs.
                if (w->setting_up())
                    w->readint = -1;
                came = true;
            } else if (got == 0 || errno != EINTR) {
                w->streams[stream] = -1;
            }
        }
        return came;
    }

    // Whether readint has begun to run in a child that was setting up, or
    // one running has read, written or taken from its input.
    bool look_at_progress()
    {
        bool moved = false;
        for (Watch& w : watches_) {
            if (w.child->waited_)
                continue;
            if (w.readint <= 0 && !w.child->watched_.program.empty()) {
                const int found = running_readint(w.child->pid_, w.child->watched_.program);
                if (found != 0) {
                    moved = moved || w.readint == 0;
                    w.readint = found;
                }
            }
            Progress now = progress_of(w);
            moved = moved || now.io != w.seen.io || now.unread != w.seen.unread;
            w.seen = std::move(now);
        }
        return moved;
    }

    // Whether what has not ended can be judged stuck: all of it runs
    // readint, and its progress shows. A crowd's shows in its numbers
    // taken; one readint's in its reads and its input, where /proc and the
    // test's descriptor show them; else only the longest run limits it.
    bool judged() const
    {
        for (const Watch& w : watches_) {
            if (w.done())
                continue;
            if (w.child->watched_.program.empty() || w.setting_up())
                return false;
            if (judged_ == Judged::by_its_reads && !w.child->waited_ && w.seen.io.empty() &&
                w.seen.unread < 0)
                return false;
        }
        return true;
    }

    // Whether a readint has used the processor a while since the last
    // progress: it loops.
    bool spinning() const
    {
        for (const Watch& w : watches_)
            if (!w.done() && w.spun())
                return true;
        return false;
    }

    // Where it is and whom it waits for, of the locks given, for a message.
    static std::string state_of(const Watch& w, const std::optional<std::vector<RecordLock>>& locks)
    {
        const int pid = w.pid();
        if (w.child->waited_)
            return "(pid " + std::to_string(pid) +
                "): at its end, with its output held open by another process";
        std::string state = "(pid " + std::to_string(pid) +
            (pid != w.child->pid_ ? ", under pid " + std::to_string(w.child->pid_) : "") + "): ";
        if (w.setting_up())
            state += "still in " + name_of(w.child->pid_) + ", ";
        if (w.spun())
            state += "looping, ";
        state += "asleep in " + asleep_where(pid) + (locks ? whom_it_waits_for(w, *locks) : "");
        return state + "; it wrote " + testing::PrintToString(w.outcome.out) + " and " +
            testing::PrintToString(w.outcome.err);
    }

    // The locks readint holds of its input, and the one ahead of the last
    // of them, with where its holder is asleep.
    static std::string whom_it_waits_for(const Watch& w, const std::vector<RecordLock>& locks)
    {
        const std::optional<FileId>& input = w.child->watched_.input;
        if (!input || w.readint <= 0)
            return {};
        std::string own;
        const RecordLock* last = nullptr;
        for (const RecordLock& lock : locks)
            if (lock.file == *input && lock.pid == w.readint) {
                own += (own.empty() ? "" : ", ") + describe(lock);
                last = &lock;
            }
        if (last == nullptr)
            return "; it holds no lock of its input";
        const RecordLock* ahead = nullptr;
        for (const RecordLock& lock : locks)
            if (lock.file == *input && lock.pid != w.readint && lock.first < last->first)
                ahead = &lock;
        std::string text = "; it holds " + own + "; ahead of it: ";
        if (ahead == nullptr)
            return text + "no lock";
        text += describe(*ahead);
        if (ahead->pid > 0)
            text += ", asleep in " + asleep_where(ahead->pid);
        return text;
    }

    // Kills every child still running, and fails the test, saying why and
    // where each was.
    [[noreturn]] void give_up(const std::string& why)
    {
        // Those that loop first, as they are the fault, where any do.
        std::vector<const Watch*> running;
        for (const Watch& w : watches_)
            if (!w.done())
                running.push_back(&w);
        std::stable_partition(running.begin(), running.end(), [](const Watch* w) { return w->spun(); });
        const std::optional<std::vector<RecordLock>> locks = every_record_lock();
        std::string message;
        if (watches_.size() == 1) {
            message = "gave up waiting for readint to end: " + why + "; readint " +
                state_of(*running.front(), locks);
        } else {
            message = "gave up waiting for " + std::to_string(running.size()) + " of " +
                std::to_string(watches_.size()) + " readint to end: " + why + "; still running:";
            for (std::size_t i = 0; i < running.size() && i < most_reported; ++i)
                message += "\n  readint " + state_of(*running[i], locks);
            if (running.size() > most_reported)
                message += "\n  and " + std::to_string(running.size() - most_reported) + " more";
        }
        for (Watch& w : watches_)
            if (!w.child->waited_) {
                kill_and_reap(w.child->pid_);
                w.child->waited_ = true;
            }
        throw std::runtime_error(message);
    }

    Judged judged_;
    std::vector<Watch> watches_;
};

Status exited(int code) { return {code, 0}; }
Status killed(int signal) { return {-1, signal}; }
Status status_of(int raw) { return WIFSIGNALED(raw) ? killed(WTERMSIG(raw)) : exited(WEXITSTATUS(raw)); }

void PrintTo(const Status& status, std::ostream* out)
{
    if (status.exit_code >= 0)
        *out << "exit status " << status.exit_code;
    else
        *out << "killed by signal " << status.signal << " (" << strsignal(status.signal) << ")";
}

Child::Child(int pid, Fd out, Fd err, Watched watched)
    : pid_(pid)
    , out_(std::move(out))
    , err_(std::move(err))
    , watched_(std::move(watched))
{
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1))
    , out_(std::move(other.out_))
    , err_(std::move(other.err_))
    , watched_(std::move(other.watched_))
    , waited_(other.waited_)
{
}

Child::~Child()
{
    if (!waited_ && pid_ > 0)
        kill_and_reap(pid_);
}

Outcome Child::wait() { return std::move(Watchdog({this}, Judged::by_its_reads).wait().front()); }

void Child::fail_if_ended(std::string_view waiting_for)
{
    siginfo_t info{};
    if (waited_ || waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 ||
        info.si_pid != pid_)
        return;
    int raw = 0;
    while (waitpid(pid_, &raw, __WALL) < 0 && errno == EINTR) {}
    fail_as_ended(raw, waiting_for);
}

void Child::fail_as_ended(int raw, std::string_view waiting_for)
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
    throw std::runtime_error("readint (pid " + std::to_string(pid_) + ") ended, with " +
        testing::PrintToString(status_of(raw)) + ", while the test waited for it to " +
        std::string(waiting_for) + "; it wrote " + testing::PrintToString(wrote[1]) +
        " on standard error and " + testing::PrintToString(wrote[0]) + " on standard output");
}

std::vector<Outcome> wait_all(std::vector<Child>& crowd)
{
    std::vector<Child*> children;
    children.reserve(crowd.size());
    for (Child& child : crowd)
        children.push_back(&child);
    return Watchdog(children, Judged::as_a_crowd).wait();
}

std::optional<int> wait_for_change(int pid, int options, milliseconds limit)
{
    const ChildSignals signals;
    const Deadline deadline(limit);
    for (;;) {
        int raw = 0;
        const pid_t done = waitpid(pid, &raw, options | WNOHANG);
        if (done == pid)
            return raw;
        if (done < 0 && errno != EINTR)
            failed("waitpid");
        if (deadline.passed())
            return std::nullopt;
        signals.wait(deadline);
    }
}

} // namespace harness
