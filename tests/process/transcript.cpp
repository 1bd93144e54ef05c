/*
 * Builds the text the tests expect from readint, taking the reason in an error line from the
 * output of a command run for that errno.
 */
#include "transcript.hpp"

#include "program.hpp"
#include "spawn.hpp"

#include <map>
#include <stdexcept>

namespace harness {

std::string transcript(std::string_view value) { return "Enter an integer:n = " + std::string(value) + "\n"; }

std::string reason(int error)
{
    // Kept between calls, so a known errno runs no second command; a failed lookup throws before
    // it is stored.
    static std::map<int, std::string> known;
    if (const auto found = known.find(error); found != known.end())
        return found->second;
    const Outcome got = run_command(reason_command(error));
    if (got.status != exited(0) || got.out.empty())
        throw std::runtime_error("no reason for errno " + std::to_string(error));
    return known[error] = got.out;
}

std::string read_error(int error) { return "readint: read error: " + reason(error) + "\n"; }
std::string write_error(int error) { return "readint: write error: " + reason(error) + "\n"; }

} // namespace harness
