#include "sources.hpp"

#include "descriptors.hpp"
#include "retry.hpp"
#include "turn.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Takes up to size bytes that are in the socket now; 0 when none are.
ssize_t take_now(int fd, char* into, size_t size)
{
    const ssize_t got = recv(fd, into, size, MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : got;
}

// Peeks from the front of the socket. With a peek offset set, a peek reads
// from the offset and moves it on; here it must read from the front.
ssize_t peek(int fd, char* into, size_t size, int flags, bool offset_set)
{
    const int front = 0;
    if (offset_set && setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &front, sizeof front) != 0)
        return -1;
    return recv(fd, into, size, MSG_PEEK | flags);
}

} // namespace

int SocketInput::start()
{
    socklen_t size = sizeof peek_offset_;
    if (getsockopt(fd_, SOL_SOCKET, SO_PEEK_OFF, &peek_offset_, &size) != 0)
        peek_offset_ = -1;
    turn_ = take_turn(fd_);
    return 0;
}

int SocketInput::look(Look& look)
{
    const ssize_t got =
        retry(fd_, POLLIN, [&] { return peek(fd_, buffer_, block_size, 0, peek_offset_ >= 0); });
    if (got < 0)
        return errno;
    look = {buffer_, static_cast<size_t>(got)};
    return 0;
}

// A stream has no records, so the byte that ended the number must still be
// next after the take: bytes of the same values taken from further on, with
// others' in between, are not the number that was converted.
int SocketInput::take(const Look& look, size_t converted)
{
    if (const int error = take_checked(look.data, converted, scratch_, take_now, fd_); error != 0)
        return error;
    taken_ += converted;
    if (converted == 0 || converted == look.size)
        return 0;
    char next = 0;
    const ssize_t got = peek(fd_, &next, 1, MSG_DONTWAIT, peek_offset_ >= 0);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return errno;
    return got == 1 && next == look.data[converted] ? 0 : taken_by_another;
}

// A peek offset found set is left where the bytes taken move it.
int SocketInput::finish(int error)
{
    if (peek_offset_ >= 0) {
        const int offset =
            static_cast<size_t>(peek_offset_) > taken_ ? peek_offset_ - static_cast<int>(taken_) : 0;
        (void)setsockopt(fd_, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);
    }
    end_turn(turn_);
    return error;
}
