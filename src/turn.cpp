// Taking an input's turn, holding it while answering waiters, and ending it.
#include "turn.hpp"

#include "retry.hpp"
#include "turn_name.hpp"
#include "turn_wait.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void close_all(Turn& turn)
{
    const int input = turn.input;
    const int open[] = {turn.listener, turn.held[0], turn.held[1]};
    for (const int fd : open)
        if (fd >= 0)
            close(fd);
    turn = {};
    turn.input = input;
}

// Binds the name and listens on it. Returns false with errno set where the
// turn cannot be had: EADDRINUSE while another holds it.
bool hold(int input, const Waiting& waiting, Turn& turn)
{
    turn.input = input;
    // Non-blocking, so that answering stops when no waiter is left.
    turn.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // INT_MAX: as many waiters in the queue as the kernel allows
    // (net.core.somaxconn), not the C library's SOMAXCONN.
    if (turn.listener >= 0 && bind(turn.listener, reinterpret_cast<const sockaddr*>(&waiting.name), waiting.size) == 0 &&
        listen(turn.listener, INT_MAX) == 0 && pipe2(turn.held, O_CLOEXEC) == 0)
        return true;
    const int error = errno;
    close_all(turn);
    errno = error;
    return false;
}

// Sends a waiter the proof that the holder reads the input: its own
// descriptor of it, and the reading end of the pipe that ends with the turn.
void prove(int waiter, const Turn& turn)
{
    char byte = 't';
    iovec data{&byte, 1};
    const int proof[2] = {turn.input, turn.held[0]};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof proof)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof proof);
    memcpy(CMSG_DATA(header), proof, sizeof proof);
    // A waiter that has gone is no concern of ours: no SIGPIPE, no wait.
    (void)restart([&] { return sendmsg(waiter, &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

// Answers every waiter in the queue. Returns false where it cannot accept
// them: no descriptor to answer with.
bool answer_queued(const Turn& turn)
{
    for (;;) {
        const int waiter = accept4(turn.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (waiter >= 0) {
            prove(waiter, turn);
            close(waiter);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        } else if (errno != EINTR && errno != ECONNABORTED) {
            return false;
        }
    }
}

} // namespace

Turn take_turn(int fd)
{
    struct stat input {};
    sockaddr_un name{};
    const socklen_t size = fstat(fd, &input) == 0 ? turn_name(input.st_dev, input.st_ino, name) : 0;
    Turn turn;
    turn.input = fd;
    if (size == 0)
        return turn;
    Waiting waiting = start_waiting(name, size, input.st_dev, input.st_ino);
    while (!hold(fd, waiting, turn) && errno == EADDRINUSE && wait_for_holder(waiting)) {}
    stop_waiting(waiting);
    turn.input = fd;
    return turn;
}

void answer_waiters(Turn& turn)
{
    // Unanswered, waiters would wait in vain, and the queue would wake every
    // wait for input at once: the turn is given up instead.
    if (turn.listener >= 0 && !answer_queued(turn))
        close_all(turn);
}

int wait_for_input(Turn& turn)
{
    while (turn.listener >= 0) {
        pollfd both[2] = {{turn.input, POLLIN, 0}, {turn.listener, POLLIN, 0}};
        if (restart([&] { return poll(both, 2, -1); }) < 0)
            return errno;
        if (both[1].revents != 0)
            answer_waiters(turn);
        if (both[0].revents != 0)
            return 0;
    }
    return wait_ready(turn.input, POLLIN) ? 0 : errno;
}

void end_turn(Turn& turn)
{
    // Those queued now are answered too: they wait on the pipe and wake with
    // the others as it closes, rather than finding the queue gone.
    if (turn.listener >= 0)
        (void)answer_queued(turn);
    close_all(turn);
}
