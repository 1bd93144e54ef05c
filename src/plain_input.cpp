// Reading a terminal, or anything else, with plain reads.
#include "plain_input.hpp"

#include "retry.hpp"

#include <errno.h>
#include <termios.h>
#include <unistd.h>

Result read_look(int fd, char* buffer, size_t most, Look& look)
{
    const ssize_t got = repeat_until_ready(fd, POLLIN, [&] { return read(fd, buffer, most); });
    if (got < 0)
        return failed(errno);
    look = {buffer, static_cast<size_t>(got)};
    return {};
}

// The mode is the one the terminal has when the turn comes: the reader
// before may have set it.
Result PlainInput::set_up()
{
    termios mode{};
    if (maybe_terminal_ && tcgetattr(fd_, &mode) == 0 && (mode.c_lflag & ICANON) == 0)
        most_ = 1;
    return {};
}
