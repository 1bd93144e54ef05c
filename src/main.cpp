// readint: asks for an integer, reads one from standard input, reports it.

#include "finish.hpp"
#include "input.hpp"

#include <cstdio>
#include <unistd.h>

int n; // the value read; 0 until a number is found

namespace {

constexpr char fmt1[] = "Enter an integer:";
constexpr char fmt3[] = "n = %d\n";

} // namespace

int main()
{
    // Output is flushed by hand, after the prompt and at the end, so stdio
    // needs no buffering of its choosing: a small buffer of our own spares it
    // the look at what standard output is, two system calls of every run.
    char out[128];
    (void)std::setvbuf(stdout, out, _IOFBF, sizeof out);

    // The prompt is flushed before the read, so that a person sees it before
    // typing and a script waiting on a pipe for it does not wait forever.
    (void)std::printf(fmt1);
    (void)std::fflush(stdout);

    const int read_error = read_int(STDIN_FILENO, n);

    (void)std::printf(fmt3, n);

    finish(read_error);
}
