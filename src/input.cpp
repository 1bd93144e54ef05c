// Which kind of input standard input is, and the one loop that reads them all.
#include "input.hpp"

#include "conversion.hpp"
#include "file_input.hpp"
#include "pipe_input.hpp"
#include "plain_input.hpp"
#include "socket_input.hpp"
#include "turn.hpp"

#include <errno.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// Look, convert, take what converted: the same for every kind of input.
template <class Source>
Result scan(Source& in, Conversion& conversion)
{
    while (!conversion.ended()) {
        Look look;
        if (const Result looked = in.look(look); !looked.ok())
            return looked;
        if (look.size == 0) {
            conversion.end();
            break;
        }
        const Result taken = in.take(look, conversion.feed(look.data, look.size));
        if (taken.status == Status::moved_on)
            conversion = Conversion();
        else if (!taken.ok())
            return taken;
    }
    return {};
}

// Every kind of input is read here, and only in readint's turn of it: from
// the set-up, which may note what the reader before left (an offset, a
// terminal's mode), to the tear-down, which leaves it to the next. The
// first failure is the one reported: of the set-up, the scan, or the
// tear-down.
template <class Source>
Reading read_in_turn(int fd, Source in)
{
    Turn turn = take_turn(fd);
    Conversion conversion;
    Result outcome = in.set_up();
    if (outcome.ok())
        outcome = scan(in, conversion);
    if (const Result ended = in.tear_down(); outcome.ok())
        outcome = ended;
    end_turn(turn);

    Reading reading;
    reading.has_number = conversion.matched() && outcome.status != Status::another_reader;
    reading.value = conversion.value();
    reading.outcome = outcome;
    return reading;
}

bool is_stream_socket(int fd)
{
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

// The buffer within `room`, aligned as direct I/O may want it. Aligned at
// run time, not by the linker: an alignment the linker keeps would start
// the program's zeroed variables on a page of their own, and cost every
// start a page fault.
char* aligned(char* room)
{
    const uintptr_t past = reinterpret_cast<uintptr_t>(room) % buffer_alignment;
    return past == 0 ? room : room + (buffer_alignment - past);
}

} // namespace

Reading read_int(int fd)
{
    // Static: the same memory however long the input, none of it on a small
    // stack. A run touches only the pages it reads into, and the scratch
    // space only where a take is checked.
    static char room[block_size + buffer_alignment];
    static char scratch[block_size];
    char* const buffer = aligned(room);
    struct stat about {};
    if (fstat(fd, &about) != 0) {
        Reading failure;
        failure.outcome = failed(errno);
        return failure;
    }
    if (S_ISREG(about.st_mode) || S_ISBLK(about.st_mode))
        return read_in_turn(fd, FileInput(fd, buffer));
    if (S_ISFIFO(about.st_mode))
        return read_in_turn(fd, PipeInput(fd, buffer, scratch));
    if (S_ISSOCK(about.st_mode) && is_stream_socket(fd))
        return read_in_turn(fd, SocketInput(fd, buffer, scratch));
    return read_in_turn(fd, PlainInput(fd, buffer, S_ISCHR(about.st_mode)));
}
