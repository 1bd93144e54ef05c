// readint: asks for an integer, reads one from standard input, reports it.

#include "finish.hpp"
#include "input.hpp"
#include "output.hpp"

#include <unistd.h>

int n; // the value read; 0 until a number is found

namespace {

// The prompt and the report. The input's format, "%d", has no string here:
// read_int converts it (conversion.cpp).
constexpr char fmt1[] = "Enter an integer:";
constexpr char fmt3[] = "n = %d\n";

} // namespace

int main()
{
    Output out(STDOUT_FILENO);

    // The prompt goes out before the read, so that a person sees it before
    // typing and a script waiting on a pipe for it does not wait forever.
    out.write(fmt1, sizeof fmt1 - 1);

    // Where the prompt cannot be written, nothing is read, so the input is
    // left whole for the next reader, and no report is written.
    const Reading reading = out.failed() ? Reading{} : read_int(STDIN_FILENO);
    if (reading.has_number)
        n = reading.value;

    out.print(fmt3, n);

    finish(reading.outcome, out.close());
}
