#include "sources.hpp"

#include "descriptors.hpp"
#include "retry.hpp"

#include <errno.h>
#include <sys/socket.h>

namespace {

// Takes up to size bytes that are in the socket now; 0 when none are.
ssize_t take_now(int fd, char* into, size_t size)
{
    const ssize_t got = recv(fd, into, size, MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : got;
}

} // namespace

int SocketInput::start()
{
    record_locked_ = lock_records(fd_);
    return 0;
}

int SocketInput::look(Look& look)
{
    const ssize_t got = retry(fd_, POLLIN, [&] { return recv(fd_, buffer_, block_size, MSG_PEEK); });
    if (got < 0)
        return errno;
    look = {buffer_, static_cast<size_t>(got)};
    return 0;
}

int SocketInput::take(const Look& look, size_t converted)
{
    return take_checked(look.data, converted, scratch_, take_now, fd_);
}

int SocketInput::finish(int error)
{
    if (record_locked_)
        unlock_records(fd_);
    record_locked_ = false;
    return error;
}
