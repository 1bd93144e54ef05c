// Standard input for readint, of every kind it meets: files, pipes, FIFOs,
// sockets, terminals.
#pragma once

#include "descriptors.hpp"
#include "scratch.hpp"
#include "spawn.hpp"
#include "terminals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace harness {

// How standard input reaches the program. Byte streams: a file; a pipe; a
// FIFO; packets, a pipe in packet mode, where every write is a record and a
// read returns at most one; socket, a local stream socket; tcp, a
// connection over loopback. Records: seqpacket and datagram local sockets.
enum class Source { file, pipe, fifo, packets, socket, tcp, seqpacket, datagram };

// The byte streams: every kind on which the rest of the input is whole.
inline constexpr Source all_sources[] = {
    Source::file, Source::pipe, Source::fifo, Source::packets, Source::socket, Source::tcp};

const char* name(Source source);

// Names the instances of a test over sources, for INSTANTIATE_TEST_SUITE_P.
std::string source_name(const testing::TestParamInfo<Source>& info);

// Standard input of the given kind. Given `input`, a writer process feeds
// it in `pieces` (a pause between them) and then ends it; packets come one
// byte to a record unless pieces are given, so that every read is short.
// Given no input, the test feeds it itself with send() and end(). rest()
// ends the feeding and reads what the program left.
class Input {
public:
    Input(Source source, std::string_view input, const std::vector<std::size_t>& pieces = {});
    explicit Input(Source source);
    int child_end() const { return child_.get(); }
    // Writes all of bytes, waiting while the input is full; throws if it
    // stays full for ten seconds.
    void send(std::string_view bytes);
    void end();
    std::string rest();

private:
    // What the child reads. The test keeps it open too: a file shares its
    // offset, a pipe or socket its unread bytes, so the rest is read from it.
    Fd child_;
    Fd feed_;       // the end the test writes, when it feeds the input itself
    Helper writer_; // the process that feeds it otherwise
    bool records_ = false;
};

// A FIFO with a name, in a folder of its own that anyone may search: the
// mode says who else may open it (0600 no one, 0622 to write, 0644 to
// read too). The test holds both ends open; the name goes with the object.
class NamedFifo {
public:
    explicit NamedFifo(mode_t mode = 0600);
    NamedFifo(const NamedFifo&) = delete;
    NamedFifo& operator=(const NamedFifo&) = delete;
    const std::string& path() const { return path_; }
    int reader() const { return reader_.get(); }
    int writer() const { return writer_.get(); }
    // Hands over an end, for a FIFO that needs no name once open.
    Fd take_reader() { return std::move(reader_); }
    Fd take_writer() { return std::move(writer_); }
    // Writes all of bytes; throws if the FIFO stays full for ten seconds.
    void send(std::string_view bytes) const;
    // What is in it now, without waiting: a holder of its turn may hold
    // another writing end.
    std::string rest() const;

private:
    ScratchFolder folder_;
    std::string path_;
    Fd reader_;
    Fd writer_;
};

// A run on a fresh input of the given kind; the outcome has its rest.
Outcome run(Source source, std::string_view input, Options options = {});

} // namespace harness
