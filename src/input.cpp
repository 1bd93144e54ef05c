#include "input.hpp"

#include "conversion.hpp"
#include "sources.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// The one loop for every kind of input: look, convert, take what converted.
template <class Source>
int scan(Source& in, Conversion& conversion)
{
    while (!conversion.ended()) {
        Look look;
        if (const int error = in.look(look); error != 0)
            return error;
        if (look.size == 0) {
            conversion.end();
            return 0;
        }
        const size_t converted = conversion.feed(look.data, look.size);
        const int error = in.take(look, converted);
        if (error == moved_on)
            conversion = Conversion();
        else if (error != 0)
            return error;
    }
    return 0;
}

template <class Source>
int read_from(Source in, Conversion& conversion)
{
    int error = in.start();
    if (error == 0)
        error = scan(in, conversion);
    return in.finish(error);
}

bool is_stream_socket(int fd)
{
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

int read_by_kind(int fd, Conversion& conversion)
{
    // Static: the same memory however long the input, none of it on a small
    // stack, and aligned as direct I/O may want it. A run touches only the
    // pages it reads into, and the scratch space only where a take is checked.
    alignas(block_size) static char buffer[block_size];
    static char scratch[block_size];
    struct stat about {};
    if (fstat(fd, &about) != 0)
        return errno;
    if (S_ISREG(about.st_mode) || S_ISBLK(about.st_mode))
        return read_from(FileInput(fd, buffer), conversion);
    if (S_ISFIFO(about.st_mode))
        return read_from(PipeInput(fd, buffer, scratch), conversion);
    if (S_ISSOCK(about.st_mode) && is_stream_socket(fd))
        return read_from(SocketInput(fd, buffer, scratch), conversion);
    return read_from(OtherInput(fd, buffer), conversion);
}

} // namespace

int read_int(int fd, int& n)
{
    Conversion conversion;
    const int error = read_by_kind(fd, conversion);
    if (conversion.matched() && error != taken_by_another)
        n = conversion.value();
    return error;
}
