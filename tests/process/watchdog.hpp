// A started child, and the waits for it. Every wait has a limit, and the
// watchdog judges readint by its own progress: what it writes, reads and
// takes, not the time spent around it.
#pragma once

#include "descriptors.hpp"
#include "record_locks.hpp"

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// How a child ended.
struct Status {
    int exit_code = -1; // -1 when killed by a signal
    int signal = 0;
    bool operator==(const Status&) const = default;
};

Status exited(int code);
Status killed(int signal);
Status status_of(int raw); // of a wait status, as waitpid gives it
void PrintTo(const Status& status, std::ostream* out);

// What a run wrote on the captured streams, how it ended, and, where the
// caller read it, what it left of its input.
struct Outcome {
    std::string out;
    std::string err;
    Status status;
    std::string rest;
};

// What the watchdog knows of a child from its start.
struct Watched {
    // The name readint's process has once it runs (see running_name()).
    // Empty for another program, which is waited for within the longest
    // run alone.
    std::string program;
    // A script runs first, which may set up namespaces for readint, or run
    // it as a process of its own (Options::shell).
    bool wrapped = false;
    // What its standard input is, whose locks show whom it waits for, and
    // the test's descriptor of it, which shows what is left to read.
    std::optional<FileId> input;
    int input_fd = -1;
};

// A child of the test's: killed and reaped, with whatever it started, when
// it goes unless it was waited for.
class Child {
public:
    Child(int pid, Fd out, Fd err, Watched watched);
    Child(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child& operator=(Child&&) = delete;
    ~Child();
    int pid() const { return pid_; }

    // Reads the captured streams to their end and waits for the child to
    // end. Its start is waited for as long as a namespace may take to set
    // up. Once readint runs, it is stuck if for ten seconds it writes
    // nothing, reads or writes nothing at all as far as /proc shows, and
    // takes nothing from its input; at once if meanwhile it uses half a
    // second of processor time (longest_spin), as a loop does. Then it is
    // killed, with whatever it started, and the test fails, saying where it
    // was asleep and whose lock it waited behind. A slow one, such as an
    // emulated scan on a busy machine, is waited for, up to two minutes.
    Outcome wait();

    // A test that waits for a state of the child waits in vain once it has
    // ended: then this reaps it and throws, naming how it ended, what it
    // wrote on its captured streams, and what the test waited for.
    void fail_if_ended(std::string_view waiting_for);

    // Throws as fail_if_ended() does, for a child already reaped with the
    // raw wait status `raw`.
    [[noreturn]] void fail_as_ended(int raw, std::string_view waiting_for);

private:
    friend class Watchdog;

    int pid_;
    Fd out_;
    Fd err_;
    Watched watched_;
    bool waited_ = false;
};

// Waits for a crowd of readint at once, as Child::wait waits for one; the
// crowd's progress is its numbers taken: a crowd whose readers all run and
// none of which writes, reads, takes from its input or ends for five
// seconds has stopped, as has one where a readint loops. Then all are
// killed, and the test fails naming each still running, where it was
// asleep and whose lock it waited behind.
std::vector<Outcome> wait_all(std::vector<Child>& crowd);

// Waits up to `limit` for the child `pid` of the test's to stop or end, as
// waitpid's `options` ask (WUNTRACED, __WALL), and returns its raw wait
// status, reaped; nothing if it did neither in time.
std::optional<int> wait_for_change(int pid, int options, std::chrono::milliseconds limit);

} // namespace harness
