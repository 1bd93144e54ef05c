// Reading a terminal, or anything else, with plain reads.
#include "other_input.hpp"

#include "retry.hpp"

#include <errno.h>
#include <unistd.h>

int OtherInput::look(Look& look)
{
    const ssize_t got = repeat_until_ready(fd_, POLLIN, [&] { return read(fd_, buffer_, block_size); });
    if (got < 0)
        return errno;
    look = {buffer_, static_cast<size_t>(got)};
    return 0;
}
