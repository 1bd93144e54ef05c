// Error messages and the exit status.
#include "finish.hpp"

#include "output.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// One line in one write, so that it does not interleave with anyone else's.
// There is nowhere left to report a failure to write it.
void complain(const char* what, const char* reason)
{
    char line[256];
    const int length = snprintf(line, sizeof line, "readint: %s: %s\n", what, reason);
    if (length < 0)
        return;
    size_t size = static_cast<size_t>(length);
    if (size >= sizeof line) {
        size = sizeof line - 1;
        line[size - 1] = '\n';
    }
    (void)write_all(STDERR_FILENO, line, size);
}

} // namespace

void finish(const Result& read, const Result& write)
{
    int status = EXIT_SUCCESS;
    if (!read.ok()) {
        complain("read error",
            read.status == Status::another_reader ? "input taken by another reader" : strerror(read.error));
        status = EXIT_FAILURE;
    }
    if (!write.ok()) {
        complain("write error", strerror(write.error));
        status = EXIT_FAILURE;
    }
    exit(status);
}
