/*
 * Turns a failed system call or an expired wait into a std::runtime_error whose text names the
 * call or the thing awaited.
 */
#include "patience.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace harness {

void failed(const std::string& call) { throw std::runtime_error(call + ": " + std::strerror(errno)); }

void gave_up(std::string_view what)
{
    throw std::runtime_error(
        "gave up after " + std::to_string(patience.count() / 1000) + " s waiting for " + std::string(what));
}

} // namespace harness
