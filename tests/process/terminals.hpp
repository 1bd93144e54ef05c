// A pseudo-terminal, for readint on a terminal.
#pragma once

#include "descriptors.hpp"

#include <string>
#include <string_view>

namespace harness {

// A pseudo-terminal: readint gets the terminal side, the test holds the
// master side and plays the user.
class Pty {
public:
    enum class Mode { line_no_echo, raw };
    explicit Pty(Mode mode);
    int master() const { return master_.get(); }
    int terminal() const { return terminal_.get(); }
    // Types text all at once, and waits until the terminal holds all of it
    // to be read (in canonical mode, text ends its last line).
    void type(std::string_view text) const;
    // What the terminal holds to be read now, taking it.
    std::string queued() const;
    // Hangs up: the master then reads what the terminal wrote, then fails.
    void close_terminal() { terminal_ = Fd(); }

private:
    Fd master_;
    Fd terminal_;
};

} // namespace harness
