// Reading a stream socket by peeking, and taking only what was seen.
#include "socket_input.hpp"

#include "checked_take.hpp"
#include "retry.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Peeks from the front of the socket. With a peek offset set, a peek reads
// from the offset and moves it on; here it must read from the front.
ssize_t peek(int fd, char* into, size_t size, int flags, bool offset_set)
{
    const int front = 0;
    if (offset_set && setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &front, sizeof front) != 0)
        return -1;
    return recv(fd, into, size, MSG_PEEK | flags);
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

} // namespace

// The peek offset is noted in the turn, where the reader before left it.
Result SocketInput::set_up()
{
    socklen_t size = sizeof peek_offset_;
    if (getsockopt(fd_, SOL_SOCKET, SO_PEEK_OFF, &peek_offset_, &size) != 0)
        peek_offset_ = -1;
    return {};
}

Result SocketInput::look(Look& look)
{
    const ssize_t got =
        repeat_until_ready(fd_, POLLIN, [&] { return peek(fd_, buffer_, block_size, 0, peek_offset_ >= 0); });
    if (got < 0)
        return failed(errno);
    look = {buffer_, static_cast<size_t>(got)};
    return {};
}

// A stream has no records, so the byte that ended the number must still be
// next after the take: bytes of the same values taken from further on, with
// others' in between, are not the number that was converted.
Result SocketInput::take(const Look& look, size_t converted)
{
    const auto take_now = [&](char* into, size_t size) {
        const ssize_t got = recv(fd_, into, size, MSG_DONTWAIT);
        return got < 0 && would_block() ? 0 : got;
    };
    if (const Result taken = take_checked(look.data, converted, scratch_, take_now); !taken.ok())
        return taken;
    taken_ += converted;
    if (converted == 0 || converted == look.size)
        return {};
    char next = 0;
    const ssize_t got =
        repeat_if_interrupted([&] { return peek(fd_, &next, 1, MSG_DONTWAIT, peek_offset_ >= 0); });
    if (got < 0 && !would_block())
        return failed(errno);
    if (got == 1 && next == look.data[converted])
        return {};
    return {Status::another_reader};
}

// A peek offset found set is left where the bytes taken move it.
Result SocketInput::tear_down() const
{
    if (peek_offset_ >= 0) {
        const int offset =
            static_cast<size_t>(peek_offset_) > taken_ ? peek_offset_ - static_cast<int>(taken_) : 0;
        (void)setsockopt(fd_, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);
    }
    return {};
}
