/*
 * Opens a pseudo-terminal pair, raw or line by line without echo, and moves text through it.
 * Typing writes to the master and returns once the terminal's queue has grown by that much;
 * reading back drains the same queue, so a second call finds nothing left.
 */
#include "terminals.hpp"

#include "patience.hpp"

#include <algorithm>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace harness {

Pty::Pty(Mode mode)
{
    int master = -1;
    int terminal = -1;
    if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0)
        failed("openpty");
    master_ = Fd(master);
    terminal_ = Fd(terminal);
    if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || fcntl(terminal, F_SETFD, FD_CLOEXEC) != 0)
        failed("FD_CLOEXEC");
    termios settings{};
    if (tcgetattr(terminal, &settings) != 0)
        failed("tcgetattr");
    if (mode == Mode::raw)
        cfmakeraw(&settings);
    else
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO); // the screen holds only what readint writes
    if (tcsetattr(terminal, TCSANOW, &settings) != 0)
        failed("tcsetattr");
}

namespace {

int queued_count(int terminal)
{
    int queued = 0;
    // In canonical mode Linux counts only finished lines here, so type() needs text that ends its
    // line.
    if (ioctl(terminal, FIONREAD, &queued) != 0)
        failed("FIONREAD");
    return queued;
}

} // namespace

void Pty::type(std::string_view text) const
{
    const int before = queued_count(terminal());
    if (!write_all(master(), text))
        failed("typing at the terminal");
    // What the master writes reaches the terminal's queue a moment later.
    const Deadline queued(patience);
    // With 3 bytes queued before and 5 typed, this waits for 8.
    while (queued_count(terminal()) < before + static_cast<int>(text.size())) {
        if (queued.passed())
            gave_up("what was typed to reach the terminal");
        usleep(200);
    }
}

std::string Pty::queued() const
{
    std::string left;
    char bytes[256];
    // A canonical terminal gives a line a read; all of it is there already.
    for (int count = 0; (count = queued_count(terminal())) > 0;) {
        // Asking for no more than is queued keeps the read from blocking: 600 raw bytes come as
        // 256, 256 and 88.
        const ssize_t got = read(terminal(), bytes, std::min(sizeof bytes, static_cast<std::size_t>(count)));
        if (got <= 0)
            failed("reading what the terminal holds");
        left.append(bytes, static_cast<std::size_t>(got));
    }
    return left;
}

} // namespace harness
