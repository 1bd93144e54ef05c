#include "finish.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void complain(const char* what, int error)
{
    // stderr is unbuffered, but one call still makes the line one write, so
    // it does not interleave with anyone else's.
    (void)std::fprintf(stderr, "readint: %s: %s\n", what, std::strerror(error));
}

} // namespace

void finish(int read_error)
{
    // A write that failed earlier, the prompt's flush, is remembered in the
    // stream's error flag. The bytes it could not write are dropped, so the
    // close sends only the report, which meets the same failure again and
    // leaves its errno; should it get through, the reason is unknown.
    const bool failed_before = std::ferror(stdout) != 0;
    errno = 0;
    const bool write_failed = std::fclose(stdout) != 0 || failed_before;
    const int write_error = errno != 0 ? errno : EIO;

    // The report goes out before any complaint, so that the two keep their
    // order when standard output and standard error are the same file.
    int status = EXIT_SUCCESS;
    if (read_error != 0) {
        complain("read error", read_error);
        status = EXIT_FAILURE;
    }
    if (write_failed) {
        complain("write error", write_error);
        status = EXIT_FAILURE;
    }
    std::exit(status);
}
