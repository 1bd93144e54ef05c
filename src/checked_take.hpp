// Taking bytes that were looked at, and only if they are still those bytes.
#pragma once

#include "retry.hpp"
#include "source.hpp"

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

// Whether two runs of bytes are the same.
bool same(const char* a, const char* b, size_t size);

// Takes the `size` bytes readint looked at, `looked`, into `scratch`, and
// checks that they are those bytes. `take_now(into, count)` takes at most
// `count` bytes that are there now, and returns 0 when none are: the bytes
// looked at were there, so a shortfall means another reader took them, and
// waiting would take bytes that were never looked at.
template <class TakeNow>
Result take_checked(const char* looked, size_t size, char* scratch, TakeNow take_now)
{
    // A record, or a signal, may cut a take short: go on with the rest.
    for (size_t done = 0; done < size;) {
        const ssize_t got = repeat_if_interrupted([&] { return take_now(scratch, size - done); });
        if (got < 0)
            return failed(errno);
        if (got == 0 || !same(scratch, looked + done, static_cast<size_t>(got)))
            return {Status::another_reader};
        done += static_cast<size_t>(got);
    }
    return {};
}
