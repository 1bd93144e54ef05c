// Waiting for another's turn: its proof is checked in a process of our own.
#include "turn_wait.hpp"

#include "retry.hpp"
#include "statx.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The holder's proof is a descriptor it sends: anyone may bind any name, and
// only a reader of the input could take it from us anyway. A descriptor that
// arrives is another's file in our own table, though, and closing it, or
// ending with it open, may wait for good on a file system that never
// answers. So the proofs are received and judged by a child, which alone may
// be left waiting, holding nothing of ours.

namespace {

// How long readint waits for a holder to prove it reads the input, from the
// start or from the end of the last turn it waited for. A holder answers
// within milliseconds, between two blocks of its scan; one that does not is
// a squatter, or stopped, and is not waited for.
constexpr int64_t patience_ns = 40'000'000;

// Between two tries of a name that is held but not answering yet.
constexpr long retry_pause_ns = 1'000'000;

// What the checker says about the holder.
enum Verdict : char {
    proved = 'p',   // it reads the input; `released` follows when the turn ends
    released = 'r', //
    not_yet = 'l',  // not listening yet, no room for us, or gone before it answered
    no_proof = 'n', // it answered with anything else, or not in time
};

int64_t now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool send_all(int fd, const void* bytes, size_t size)
{
    return restart([&] { return send(fd, bytes, size, MSG_NOSIGNAL); }) == static_cast<ssize_t>(size);
}

bool receive_all(int fd, void* bytes, size_t size)
{
    return restart([&] { return recv(fd, bytes, size, MSG_WAITALL); }) == static_cast<ssize_t>(size);
}

// What fd is, as the kernel holds it already, if it is open for reading:
// not write-only, and not O_PATH, which needs no right to read.
bool open_for_reading(int fd, int& access, Statx& about)
{
    const int flags = fcntl(fd, F_GETFL);
    access = flags & O_ACCMODE;
    return flags >= 0 && (flags & O_PATH) == 0 && access != O_WRONLY &&
        statx_of(fd, at_statx_dont_sync, statx_type | statx_ino, about) == 0;
}

// Whether fd is the input, open for reading.
bool is_the_input(int fd, const Waiting& waiting)
{
    int access = 0;
    Statx about{};
    return open_for_reading(fd, access, about) && makedev(about.dev_major, about.dev_minor) == waiting.device &&
        about.ino == waiting.inode;
}

// Whether fd is the reading end of a pipe, which tells when the turn ends.
bool is_pipe_to_read(int fd)
{
    int access = 0;
    Statx about{};
    return open_for_reading(fd, access, about) && access == O_RDONLY && (about.mode & S_IFMT) == S_IFIFO;
}

// The two descriptors of a proof, and nothing else: true if the message
// holds exactly that.
bool two_descriptors(msghdr& message, int (&proof)[2])
{
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if ((message.msg_flags & MSG_CTRUNC) != 0 || header == nullptr || header->cmsg_level != SOL_SOCKET ||
        header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof proof) ||
        CMSG_NXTHDR(&message, header) != nullptr)
        return false;
    memcpy(proof, CMSG_DATA(header), sizeof proof);
    return true;
}

// Connects to the holder and judges its answer, given `within_ms`; on a
// proof, says so, then waits for the turn to end.
Verdict ask(const Waiting& waiting, int channel, int within_ms)
{
    const int holder = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (holder < 0)
        return no_proof;
    if (restart([&] { return connect(holder, reinterpret_cast<const sockaddr*>(&waiting.name), waiting.size); }) != 0) {
        const bool later = errno == ECONNREFUSED || errno == EAGAIN;
        close(holder);
        return later ? not_yet : no_proof;
    }
    pollfd answer{holder, POLLIN, 0};
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const bool answered = restart([&] { return poll(&answer, 1, within_ms); }) > 0;
    const ssize_t got = answered ? restart([&] { return recvmsg(holder, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); }) : -1;
    const int error = errno;
    close(holder);
    if (got < 0)
        return answered && error == ECONNRESET ? not_yet : no_proof;
    // Anything else that came stays open: the checker ends without closing it.
    int proof[2] = {-1, -1};
    if (got != 1 || !two_descriptors(message, proof) || !is_the_input(proof[0], waiting) ||
        !is_pipe_to_read(proof[1]))
        return no_proof;
    // The input itself, and a pipe: both close at once.
    close(proof[0]);
    if (!send_all(channel, "p", 1))
        _exit(0);
    // Until the turn ends, or readint has gone.
    pollfd end[2] = {{proof[1], POLLIN, 0}, {channel, POLLIN, 0}};
    (void)restart([&] { return poll(end, 2, -1); });
    close(proof[1]);
    return end[0].revents != 0 ? released : no_proof;
}

// Closes every descriptor but `kept`.
void close_all_but(int kept)
{
    const auto close_from = [](unsigned first, unsigned last) {
        if (syscall(SYS_close_range, first, last, 0) == 0)
            return;
        rlimit open{};
        const rlim_t end = getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur < last ? open.rlim_cur : last;
        for (rlim_t fd = first; fd <= end && fd < RLIM_INFINITY; ++fd)
            close(static_cast<int>(fd));
    };
    if (kept > 0)
        close_from(0, static_cast<unsigned>(kept) - 1);
    close_from(static_cast<unsigned>(kept) + 1, ~0U);
}

// The checker: judges a holder each time readint asks, until readint lets it
// go or it finds no proof. It holds nothing but its channel to readint.
[[noreturn]] void check_holders(const Waiting& waiting, int channel)
{
    close_all_but(channel);
    for (int within_ms = 0; receive_all(channel, &within_ms, sizeof within_ms);) {
        const char verdict = ask(waiting, channel, within_ms);
        if (!send_all(channel, &verdict, 1) || verdict == no_proof)
            break;
    }
    _exit(0);
}

bool start_checker(Waiting& waiting)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0)
        check_holders(waiting, ends[1]);
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return false;
    }
    waiting.checker = pid;
    waiting.channel = ends[0];
    return true;
}

// The checker's next verdict, given up on after `within_ms` (-1: never).
char verdict_within(int channel, int within_ms)
{
    pollfd ready{channel, POLLIN, 0};
    char verdict = no_proof;
    if (restart([&] { return poll(&ready, 1, within_ms); }) <= 0 || !receive_all(channel, &verdict, 1))
        return no_proof;
    return verdict;
}

} // namespace

Waiting start_waiting(const sockaddr_un& name, socklen_t size, dev_t device, ino_t inode)
{
    Waiting waiting;
    waiting.name = name;
    waiting.size = size;
    waiting.device = device;
    waiting.inode = inode;
    waiting.deadline_ns = now_ns() + patience_ns;
    return waiting;
}

bool wait_for_holder(Waiting& waiting)
{
    const int64_t left_ns = waiting.deadline_ns - now_ns();
    if (left_ns <= 0 || (waiting.checker < 0 && !start_checker(waiting)))
        return false;
    const int within_ms = static_cast<int>(left_ns / 1'000'000) + 1;
    if (!send_all(waiting.channel, &within_ms, sizeof within_ms))
        return false;
    // The checker answers in time, or has been kept from it; a little more
    // is given for it to be scheduled.
    switch (verdict_within(waiting.channel, within_ms + 10)) {
    case proved:
        // However long the turn lasts: the holder could as well keep the
        // input from us.
        if (verdict_within(waiting.channel, -1) != released)
            return false;
        waiting.deadline_ns = now_ns() + patience_ns;
        return true;
    case not_yet: {
        const timespec pause{0, retry_pause_ns};
        (void)nanosleep(&pause, nullptr);
        return true;
    }
    default:
        return false;
    }
}

void stop_waiting(Waiting& waiting)
{
    if (waiting.channel >= 0)
        close(waiting.channel);
    if (waiting.checker > 0)
        (void)waitpid(waiting.checker, nullptr, WNOHANG);
    waiting.channel = -1;
    waiting.checker = -1;
}
