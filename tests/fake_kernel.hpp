// A fake of the kernel's record locks of one input, and of the processes
// that hold them, for the line's tests: the calls of src/locks.hpp, made by
// whichever fake process runs, answered as Linux answers them. The input's
// list keeps each owner's locks together, in the order of their offsets,
// the owner that came first first; an owner's locks of adjacent or
// overlapping bytes of one type merge, and an unlock splits them. A look
// reports the first lock in the list in the way of a write lock of the
// range. No time passes but what a test's wait says.
#pragma once

#include "locks.hpp"
#include "sleeping.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>

namespace fake {

// Who a lock belongs to: a process (F_SETLK) or an open file description
// (F_OFD_SETLK).
enum class Kind : std::uint8_t { process, description };

struct Owner {
    Kind kind = Kind::process;
    int id = 0; // a pid, or the number of a description
    bool operator==(const Owner&) const = default;
};

struct Entry {
    Owner owner;
    short type = F_RDLCK;
    off_t first = 0;
    off_t last = 0;
};

// The input's list of locks.
class LockList {
public:
    // Locks or unlocks (F_UNLCK) the bytes from `from` to `to` for `owner`;
    // false where another owner's lock is in the way (EAGAIN).
    bool set(Owner owner, short type, off_t from, off_t to);
    // The first entry in the way of a write lock of the bytes, leaving out
    // `left_out`'s own; nullptr where there is none.
    const Entry* first_in_way(off_t from, off_t to, Owner left_out) const;
    void remove_all_of(Owner owner);
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry> of(Owner owner) const;
    // Those of the process pid and of the description of its own.
    std::vector<Entry> held_by(int pid) const;

private:
    std::vector<Entry> entries_;
};

// A process of the fake system, and what its filters do to its calls.
struct Process {
    int pid = 0;
    int description = 1; // the open file description it reads through
    bool seen = true;    // others see its pid; false: another PID namespace
    bool ended = false;
    bool locks_stay = false; // its locks outlive it, as a sharer of its descriptors keeps them
    pid_t shown_as = 0;      // the pid its locks show where not its own, as a
                             // sharer's old table shows the pid that left it
    std::uint64_t seed = 0;  // its exec_random_bits()
    long calls = 0;          // of the line, so far
    bool locks_refused = false;
    int locks_answered_busy = 0;            // locks answered as held, with nothing there
    bool description_looks_refused = false; // F_OFD_GETLK fails
    bool process_looks_refused = false;     // F_GETLK fails
    bool own_description_refused = false;   // no description of its own can be opened
    int looks_before_failing = -1;          // then every look fails; -1: never
    bool watching_refused = false;          // no pidfd or no ppoll: its waits are blind
};

// One call of the line on the fake system, or a note of a test's, as a
// schedule prints it.
enum class CallKind : std::uint8_t { lock, unlock, look, wait, note };
struct Call {
    int pid = 0;
    CallKind kind = CallKind::note;
    off_t from = 0; // the bytes locked, let go or looked at
    off_t to = 0;
    Locked locked = Locked::yes; // what a lock came to
    LeftOut left_out = LeftOut::this_process;
    ::Owner owner = ::Owner::process; // whose locks a lock, unlock or look went by
    Seen seen;                        // what a look found
    pid_t holder = 0;                 // whom a wait was for, 0 blind
    pid_t ahead = 0;                  // and the one ahead of it, where it is watched too
    int64_t pause_ns = 0;
    int64_t idle_ns = 0; // a blind wait's on an input with nothing to read
    Waited waited = Waited::blind;
    Idle idle = Idle::paused; // what a blind wait saw of the input
    std::string note;
};

std::string describe(const Call& call);

// The description a process opens for itself, and locks through where it
// cannot look past its process's locks: a number of no other.
inline int own_description_of(int pid) { return 1'000'000 + pid; }

// Whether a lock's owner is the process pid, or the description of its own.
inline bool owned_by(const Owner& owner, int pid)
{
    return owner == Owner{Kind::process, pid} || owner == Owner{Kind::description, own_description_of(pid)};
}

// The system the calls of src/locks.hpp reach while `current` is set.
struct System {
    LockList locks;
    std::vector<Process> processes;
    int running = 0; // the pid whose calls these are
    std::vector<Call> calls;
    long call_budget = 20'000; // calls of one process before a test says "a loop"
    // Called after each lock, unlock or look has taken effect, with the pid
    // that made it.
    std::function<void(System&, int pid)> after_call = [](System&, int) {};
    // How a wait of the running process ends, others acting meanwhile: by
    // default as the holder stands, ended or not.
    std::function<Waited(System&, pid_t holder, int64_t pause_ns)> wait;
    // Whether the input has nothing to read, as blind waits see it. A blind
    // wait that starts on an empty input sleeps its idle time, unless the
    // test's wait gives the input something meanwhile: then data came.
    bool input_empty = false;

    Process& process(int pid);
    Process* find(int pid);
    Process& self() { return process(running); }
    // Ends a process: its locks go, unless they stay.
    void end(int pid);
    // The pid that `viewer` sees for the owner of an entry.
    pid_t seen_pid(const Process& viewer, const Entry& entry);
    // Whether a holder with this pid, as the running process sees it, has ended.
    bool has_ended(pid_t holder);
    std::string describe() const; // the list, for messages
};

// The system the fake calls go to; tests set it around each call of the line.
extern System* current;

// Offsets as the line's messages name them: c+N for choosing bytes and the
// free byte after them, p+N for places, top-N near the largest offset, and
// the queue's byte.
std::string name_of(off_t at);
std::string range_of(off_t from, off_t to);

// What a list of calls means by those names, to print above it.
extern const char* const legend;

} // namespace fake
