// The fake kernel of fake_kernel.hpp, and the calls of src/locks.hpp on it.
#include "fake_kernel.hpp"

#include "line.hpp"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <stdexcept>

namespace fake {

// Must point to a live System before the calls at the end of the file run: they all reach the fake
// through it.
System* current = nullptr;

namespace {

// Both ends count as locked bytes: 0 to 3 and 3 to 5 overlap, 0 to 3 and 4 to 5 do not.
bool overlap(const Entry& e, off_t from, off_t to) { return e.first <= to && from <= e.last; }

} // namespace

// Checks for conflicts before it changes anything, so a refusal leaves the list as it was. Then it
// cuts the range out of the owner's locks, adds the new lock if there is one, and puts the sorted,
// merged result back in their place.
bool LockList::set(Owner owner, short type, off_t from, off_t to)
{
    // An unlock cannot conflict. Otherwise two read locks share a byte, and a write lock on either
    // side is in the way.
    if (type != F_UNLCK)
        for (const Entry& e : entries_)
            if (!(e.owner == owner) && overlap(e, from, to) && (type == F_WRLCK || e.type == F_WRLCK))
                return false;
    // The owner's locks keep the place of its first; a new owner's go last.
    const auto group =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.owner == owner; });
    // An index and not the iterator, which the erasing below would invalidate. It stays right
    // because what stands before the owner's first entry belongs to others and is not erased.
    const auto at = static_cast<std::size_t>(group - entries_.begin());
    // Scratch kept from call to call: the interleaving check makes millions.
    static std::vector<Entry> mine;
    static std::vector<Entry> merged;
    mine.clear();
    merged.clear();
    for (const Entry& e : entries_) {
        if (!(e.owner == owner))
            continue;
        if (!overlap(e, from, to)) {
            mine.push_back(e);
            continue;
        }
        // What sticks out of the range keeps its old type. Unlocking 4 to 5 out of 0 to 9 leaves 0
        // to 3 and 6 to 9.
        if (e.first < from)
            mine.push_back({owner, e.type, e.first, from - 1});
        // Past this test e.last is larger than to, so to + 1 cannot overflow, even near the
        // largest offset.
        if (e.last > to)
            mine.push_back({owner, e.type, to + 1, e.last});
    }
    if (type != F_UNLCK)
        mine.push_back({owner, type, from, to});
    std::sort(mine.begin(), mine.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    for (const Entry& e : mine) {
        // Adjacent counts as touching: with 0 to 3 and 6 to 9 held, a read lock of 4 to 5 joins
        // all three into 0 to 9. Subtracting from first, not adding to last, keeps a lock that
        // ends at the largest offset from overflowing.
        if (!merged.empty() && merged.back().type == e.type && merged.back().last >= e.first - 1)
            merged.back().last = std::max(merged.back().last, e.last);
        else
            merged.push_back(e);
    }
    remove_all_of(owner);
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(std::min(at, entries_.size())),
        merged.begin(), merged.end());
    return true;
}

// The entry's type does not matter, as a write lock conflicts with both. The pointer leads into
// the list and holds only until the list changes.
const Entry* LockList::first_in_way(off_t from, off_t to, Owner left_out) const
{
    for (const Entry& e : entries_)
        if (!(e.owner == left_out) && overlap(e, from, to))
            return &e;
    return nullptr;
}

void LockList::remove_all_of(Owner owner)
{
    std::erase_if(entries_, [&](const Entry& e) { return e.owner == owner; });
}

std::vector<Entry> LockList::held_by(int pid) const
{
    std::vector<Entry> theirs;
    std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(theirs),
        [&](const Entry& e) { return owned_by(e.owner, pid); });
    return theirs;
}

std::vector<Entry> LockList::of(Owner owner) const
{
    std::vector<Entry> mine;
    std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(mine),
        [&](const Entry& e) { return e.owner == owner; });
    return mine;
}

// Adds a process with default settings for a pid not met before. Adding may move the vector's
// elements, so a reference got earlier must not be used after a new pid comes in.
Process& System::process(int pid)
{
    if (Process* p = find(pid))
        return *p;
    Process added;
    added.pid = pid;
    processes.push_back(added);
    return processes.back();
}

Process* System::find(int pid)
{
    const auto p =
        std::find_if(processes.begin(), processes.end(), [&](const Process& p) { return p.pid == pid; });
    return p == processes.end() ? nullptr : &*p;
}

void System::end(int pid)
{
    Process& p = process(pid);
    p.ended = true;
    if (!p.locks_stay) {
        locks.remove_all_of({Kind::process, pid});
        locks.remove_all_of({Kind::description, own_description_of(pid)});
    }
}

// Gives -1 for a description's lock and 0 for a holder the viewer cannot see. A holder with pid 7
// and shown_as 5 is reported as 5, to itself too.
pid_t System::seen_pid(const Process& viewer, const Entry& entry)
{
    if (entry.owner.kind == Kind::description)
        return -1;
    const Process& holder = process(entry.owner.id);
    const pid_t shown = holder.shown_as != 0 ? holder.shown_as : holder.pid;
    return holder.seen || holder.pid == viewer.pid ? shown : 0;
}

bool System::has_ended(pid_t holder)
{
    const Process* p = find(holder);
    // A pid that no process has counts as ended, so a wait for a shown_as pid without a process of
    // its own ends at once.
    return p == nullptr || p->ended;
}

const char* const legend =
    "  (offsets: c+N is choosing byte N, c+16 the free byte after them; p+N is place N; top-N is\n"
    "  N below the largest offset; front is the mark in front of the line. A look (description)\n"
    "  leaves out the input's description, (own description) is through readint's own.)\n";

std::string name_of(off_t at)
{
    std::ostringstream out;
    if (at == line_front_mark)
        out << "front";
    else if (at >= line_choosing && at < line_first_place)
        out << "c+" << at - line_choosing;
    else if (at >= line_last_place - 1000)
        out << "top-" << line_last_place - at;
    else if (at >= line_first_place)
        out << "p+" << at - line_first_place;
    else
        out << at;
    return out.str();
}

std::string range_of(off_t from, off_t to)
{
    return from == to ? name_of(from) : name_of(from) + ".." + name_of(to);
}

std::string System::describe() const
{
    std::ostringstream out;
    // Every lock starts with a blank, so the text can follow a colon directly, and an empty list
    // adds nothing.
    for (const Entry& e : locks.entries())
        out << (e.owner.kind == Kind::process ? " pid " : " description ") << e.owner.id << ' '
            << (e.type == F_WRLCK ? "write " : "read ") << range_of(e.first, e.last) << ';';
    return out.str();
}

namespace {

// Keeps a call of the running process, and stops one that loops.
Call& count(System& s, Call call)
{
    call.pid = s.running;
    s.calls.push_back(std::move(call));
    // The call is in the list before the budget is checked, so the message can name it. With a
    // budget of 20,000, call 20,001 throws.
    const long made = ++s.self().calls;
    if (made > s.call_budget)
        throw std::runtime_error("pid " + std::to_string(s.running) + " made " + std::to_string(made) +
            " calls of the line without an end: it loops; the last was " + describe(s.calls.back()) +
            ", the locks:" + s.describe());
    return s.calls.back();
}

} // namespace

namespace {

std::string by_own(const Call& call)
{
    return call.owner == ::Owner::description ? "(own description) " : "";
}

} // namespace

std::string describe(const Call& call)
{
    switch (call.kind) {
    case CallKind::lock: {
        const char* said[] = {"yes", "busy", "refused"};
        return "lock " + by_own(call) + name_of(call.from) + ": " + said[static_cast<int>(call.locked)];
    }
    case CallKind::unlock:
        return "unlock " + by_own(call) + range_of(call.from, call.to);
    case CallKind::look: {
        std::string what = call.owner == ::Owner::description ? "look (own description) "
            : call.left_out == LeftOut::this_description      ? "look (description) "
                                                              : "look ";
        what += range_of(call.from, call.to) + ": ";
        if (call.seen.failed)
            return what + "fails";
        if (!call.seen.held)
            return what + "none";
        return what + range_of(call.seen.lock.first, call.seen.lock.last) + " of pid " +
            std::to_string(call.seen.lock.pid);
    }
    case CallKind::wait: {
        const char* said[] = {"blind", "paused", "ended", "moved"};
        const char* input[] = {"", ", something came", ", nothing came"};
        return "wait for pid " + std::to_string(call.holder) +
            (call.ahead > 0 ? " and pid " + std::to_string(call.ahead) + " ahead of it" : "") + ", " +
            std::to_string(call.pause_ns / 1000) + " us" +
            (call.idle_ns > 0 ? ", the input empty up to " + std::to_string(call.idle_ns / 1000) + " us"
                              : "") +
            ": " + said[static_cast<int>(call.waited)] + input[static_cast<int>(call.idle)];
    }
    case CallKind::note:
        break;
    }
    return call.note;
}

} // namespace fake

using fake::current;

namespace {

fake::Owner owner_of(const fake::Process& p, Locker by)
{
    return by.owner == Owner::description ? fake::Owner{fake::Kind::description, by.fd}
                                          : fake::Owner{fake::Kind::process, p.pid};
}

} // namespace

Locked lock_byte(Locker by, off_t at)
{
    fake::System& s = *current;
    fake::Process& p = s.self();
    Locked locked = Locked::yes;
    if (p.locks_refused) {
        locked = Locked::refused;
    } else if (p.locks_answered_busy > 0) {
        --p.locks_answered_busy;
        locked = Locked::busy;
    } else if (!s.locks.set(owner_of(p, by), F_RDLCK, at, at)) {
        locked = Locked::busy;
    }
    fake::Call call;
    call.kind = fake::CallKind::lock;
    call.from = call.to = at;
    call.locked = locked;
    call.owner = by.owner;
    fake::count(s, call);
    s.after_call(s, p.pid);
    return locked;
}

void unlock(Locker by, off_t from, off_t to)
{
    fake::System& s = *current;
    const int pid = s.running;
    s.locks.set(owner_of(s.self(), by), F_UNLCK, from, to);
    fake::Call call;
    call.kind = fake::CallKind::unlock;
    call.from = from;
    call.to = to;
    call.owner = by.owner;
    fake::count(s, call);
    s.after_call(s, pid);
}

int open_own_description(int)
{
    const fake::Process& p = current->self();
    return p.own_description_refused ? -1 : fake::own_description_of(p.pid);
}

void close_own_description(int fd)
{
    if (fd >= 0)
        current->locks.remove_all_of({fake::Kind::description, fd});
}

// The queue only orders who comes to the line; the line's tests leave it
// out, as where the kernel refuses it.
bool on_a_network_file_system(int) { return false; }

bool descriptors_to_spare(int, int) { return true; }

Queue take_queue(int, int64_t) { return Queue::refused; }

void leave_queue(int) {}

Seen look(Locker by, off_t from, off_t to, LeftOut left_out)
{
    if (from > to)
        throw std::logic_error("a look at no bytes, which the kernel takes for one to the end");
    fake::System& s = *current;
    fake::Process& p = s.self();
    const int pid = p.pid; // p may move: seen_pid can add a process
    Seen seen;
    // As the kernel's: F_OFD_GETLK through the description looked through,
    // else F_GETLK for this process, where it may stand in.
    const bool by_description = (left_out == LeftOut::this_description || by.owner == Owner::description) &&
        !p.description_looks_refused;
    const bool by_process = !by_description && by.owner == Owner::process && !p.process_looks_refused;
    if (p.looks_before_failing == 0 || (!by_description && !by_process)) {
        seen.failed = true;
        errno = EINVAL;
    } else {
        if (p.looks_before_failing > 0)
            --p.looks_before_failing;
        const fake::Owner own = by_description
            ? fake::Owner{fake::Kind::description, by.owner == Owner::description ? by.fd : p.description}
            : fake::Owner{fake::Kind::process, p.pid};
        if (const fake::Entry* e = s.locks.first_in_way(from, to, own)) {
            seen.held = true;
            seen.lock = {e->first, e->last, s.seen_pid(p, *e)};
        }
    }
    fake::Call call;
    call.kind = fake::CallKind::look;
    call.from = from;
    call.to = to;
    call.left_out = left_out;
    call.owner = by.owner;
    call.seen = seen;
    fake::count(s, call);
    s.after_call(s, pid);
    return seen;
}

pid_t own_pid() { return current->running; }

uint64_t exec_random_bits() { return current->self().seed; }

namespace {

// A wait is a step of its own: what ends it is the test's to say, but that
// the one ahead of the holder has ended, which the fake says. Others may
// make calls meanwhile: the wait's own call is kept by its index.
std::size_t wait_step(pid_t holder, pid_t ahead, int64_t pause_ns, int64_t idle_ns)
{
    fake::System& s = *current;
    fake::Call call;
    call.kind = fake::CallKind::wait;
    call.holder = holder;
    call.ahead = ahead;
    call.pause_ns = pause_ns;
    call.idle_ns = idle_ns;
    fake::count(s, call);
    const std::size_t at = s.calls.size() - 1;
    Waited waited = Waited::blind;
    if (s.wait)
        waited = s.wait(s, holder, idle_ns > 0 ? idle_ns : pause_ns);
    else if (holder > 0)
        waited = s.has_ended(holder) ? Waited::ended : Waited::paused;
    if (waited == Waited::paused && ahead > 0 && s.has_ended(ahead))
        waited = Waited::ahead_ended;
    if (s.self().watching_refused)
        waited = Waited::blind;
    s.calls[at].waited = waited;
    return at;
}

} // namespace

Waited wait_for(Watch& watch, pid_t holder, pid_t ahead, int64_t pause_ns)
{
    watch.pid = holder;
    watch.ahead_pid = ahead;
    const std::size_t at = wait_step(holder, ahead, pause_ns, 0);
    return current->calls[at].waited;
}

Idle wait_blind(int input, int64_t pause_ns, int64_t idle_ns)
{
    fake::System& s = *current;
    const bool empty = input >= 0 && s.input_empty;
    const std::size_t at = wait_step(0, 0, pause_ns, empty ? idle_ns : 0);
    const Idle idle = !empty ? Idle::paused : s.input_empty ? Idle::stayed_empty : Idle::data_came;
    s.calls[at].idle = idle;
    return idle;
}

void stop_watching(Watch& watch) { watch = {}; }
