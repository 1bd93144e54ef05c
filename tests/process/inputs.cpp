#include "inputs.hpp"

#include "patience.hpp"
#include "scratch.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness {

namespace {

// Between the pieces of an input that arrives over time.
constexpr useconds_t piece_pause = 50'000;

// In a child that does not exec: fd becomes standard input, and nothing
// else of the test's stays open, so that the child holds no end of another
// input open.
void keep_only_as_input(int fd)
{
    if (fd != 0 && dup2(fd, 0) < 0)
        _exit(126);
    if (close_range(1, ~0U, 0) != 0)
        _exit(126);
}

// Feeds input to fd from a helper in the given pieces, one write each,
// pausing between them for `pause` microseconds, so that the reader meets
// an empty pipe or socket mid-input; then the rest in one write.
Helper start_writer(Fd fd, std::string_view input, const std::vector<std::size_t>& pieces, useconds_t pause)
{
    return Helper([&] {
        keep_only_as_input(fd.get());
        std::size_t at = 0;
        for (const std::size_t piece : pieces) {
            if (!write_all(0, input.substr(std::min(at, input.size()), piece)))
                return;
            at += piece;
            if (pause != 0)
                usleep(pause);
        }
        (void)write_all(0, input.substr(std::min(at, input.size())));
    });
}

// A TCP connection over loopback: the client end writes, the server end is
// what the program reads.
void connect_over_loopback(Fd& client, Fd& server)
{
    const Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener.get() < 0 || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        failed("listen on loopback");
    client = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0 || connect(client.get(), reinterpret_cast<sockaddr*>(&address), size) != 0)
        failed("connect over loopback");
    server = Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (server.get() < 0)
        failed("accept");
}

// The reading end and the writing end of a fresh input of the given kind.
void make_source(Source source, Fd& reader, Fd& writer)
{
    int ends[2];
    switch (source) {
    case Source::file:
        throw std::logic_error("a file has no writing end");
    case Source::pipe:
        make_pipe(reader, writer);
        return;
    case Source::fifo: {
        NamedFifo fifo; // its name goes once both ends are open
        reader = fifo.take_reader();
        writer = fifo.take_writer();
        return;
    }
    case Source::packets:
        if (pipe2(ends, O_CLOEXEC | O_DIRECT) != 0)
            failed("pipe2 O_DIRECT");
        break;
    case Source::socket:
    case Source::seqpacket:
    case Source::datagram: {
        const int type = source == Source::socket ? SOCK_STREAM
            : source == Source::seqpacket         ? SOCK_SEQPACKET
                                                  : SOCK_DGRAM;
        if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0)
            failed("socketpair");
        break;
    }
    case Source::tcp:
        connect_over_loopback(writer, reader);
        return;
    }
    reader = Fd(ends[0]);
    writer = Fd(ends[1]);
}

bool is_records(Source source) { return source == Source::seqpacket || source == Source::datagram; }

} // namespace

const char* name(Source source)
{
    switch (source) {
    case Source::file:
        return "file";
    case Source::pipe:
        return "pipe";
    case Source::fifo:
        return "fifo";
    case Source::packets:
        return "packets";
    case Source::socket:
        return "socket";
    case Source::tcp:
        return "tcp";
    case Source::seqpacket:
        return "seqpacket";
    case Source::datagram:
        return "datagram";
    }
    return "?";
}

std::string source_name(const testing::TestParamInfo<Source>& info) { return name(info.param); }

Input::Input(Source source, std::string_view input, const std::vector<std::size_t>& pieces)
    : records_(is_records(source))
{
    if (source == Source::file) {
        child_ = scratch_file("input");
        if (!write_all(child_.get(), input) || lseek(child_.get(), 0, SEEK_SET) != 0)
            failed("writing the input file");
        return;
    }
    Fd writer;
    make_source(source, child_, writer);
    // Every write to packets or records is one: the pieces given, or else
    // packets one byte each, with no pause between them.
    const bool one_byte_records = source == Source::packets && pieces.empty();
    writer_ = start_writer(std::move(writer), input,
        one_byte_records ? std::vector<std::size_t>(input.size(), 1) : pieces,
        source == Source::packets || records_ ? 0 : piece_pause);
}

Input::Input(Source source)
    : records_(is_records(source))
{
    make_source(source, child_, feed_);
    // So that a feed that does not fit is waited for with a limit. (Packets
    // are O_DIRECT, which must stay.)
    const int flags = fcntl(feed_.get(), F_GETFL);
    if (flags < 0 || fcntl(feed_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        failed("O_NONBLOCK");
}

void Input::send(std::string_view bytes)
{
    if (feed_.get() < 0)
        throw std::logic_error("this input is fed by a writer of its own, or has ended");
    if (!write_all(feed_.get(), bytes))
        failed("feeding the input");
}

void Input::end() { feed_ = Fd(); }

std::string Input::rest()
{
    end();
    std::string all;
    if (!records_) {
        all = drain(child_.get()); // until the writer has written all and gone
    } else {
        // A datagram socket has no end: what is left is what is queued once
        // the writer has gone.
        const Deadline deadline(patience);
        char record[65536];
        for (bool writer_gone = writer_.ended();;) {
            const ssize_t got = recv(child_.get(), record, sizeof record, MSG_DONTWAIT);
            if (got > 0) {
                all.append(record, static_cast<std::size_t>(got));
                continue;
            }
            if (writer_gone)
                break;
            pollfd either[2] = {{child_.get(), POLLIN, 0}, {writer_.ended_fd(), POLLIN, 0}};
            const int ready = poll(either, 2, deadline.left_ms());
            if (ready == 0)
                gave_up("the writer of the records to end");
            if (ready < 0 && errno != EINTR)
                failed("poll");
            writer_gone = writer_.ended();
        }
    }
    if (!writer_.ended())
        (void)writer_.reap("the writer of the input to end");
    return all;
}

NamedFifo::NamedFifo(mode_t mode)
    : folder_("fifo")
    , path_(folder_.path() + "/fifo")
{
    // chmod, as the umask may have taken bits off.
    if (chmod(folder_.path().c_str(), 0755) != 0 || mkfifo(path_.c_str(), mode) != 0 ||
        chmod(path_.c_str(), mode) != 0)
        failed("mkfifo " + path_);
    // The reading end first, without waiting for a writer.
    reader_ = Fd(open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer_ = Fd(open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (reader_.get() < 0 || writer_.get() < 0 || fcntl(reader_.get(), F_SETFL, 0) != 0)
        failed("opening the FIFO " + path_);
}

void NamedFifo::send(std::string_view bytes) const
{
    if (!write_all(writer_.get(), bytes))
        failed("writing the FIFO");
}

std::string NamedFifo::rest() const
{
    std::string left;
    char buf[256];
    if (fcntl(reader_.get(), F_SETFL, O_NONBLOCK) != 0)
        failed("O_NONBLOCK");
    for (ssize_t got = 0; (got = read(reader_.get(), buf, sizeof buf)) > 0;)
        left.append(buf, static_cast<std::size_t>(got));
    return left;
}

Outcome run(Source source, std::string_view input, Options options)
{
    Input in(source, input);
    options.in = in.child_end();
    Outcome outcome = run(options);
    outcome.rest = in.rest();
    return outcome;
}

} // namespace harness
