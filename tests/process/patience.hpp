// How long the harness waits for anything, and how it says it gave up.
// Every wait of the harness has a limit: a test that would hang fails
// instead, naming what it waited for.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace harness {

// How long anything the tests wait for may take to show a sign of life.
inline constexpr std::chrono::milliseconds patience{10'000};

// The processor time readint may use with nothing to show for it: nothing
// written, read or taken, no state reached that a test waits for. A whole
// run takes a few milliseconds, under an emulator some tens, and a wait
// sleeps: one that uses more loops.
inline constexpr std::chrono::milliseconds longest_spin{500};

// A time limit: whether it has passed, and what is left of it, as poll(2)
// takes it.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : end_(std::chrono::steady_clock::now() + limit)
    {
    }
    bool passed() const { return std::chrono::steady_clock::now() >= end_; }
    int left_ms() const
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

private:
    std::chrono::steady_clock::time_point end_;
};

// Throws: `call` failed, for errno's reason.
[[noreturn]] void failed(const std::string& call);

// Throws: nothing came of `what` within the harness's patience.
[[noreturn]] void gave_up(std::string_view what);

} // namespace harness
