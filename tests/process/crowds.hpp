// Judging a crowd of readers on one input, each of which was to take a
// number of its own of those written: the process tests and bench/crowd
// judge their crowds so.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace harness {

// How one reader of the crowd ended.
struct Run {
    std::string_view out;
    bool ended_well = false; // exited 0 and said nothing on standard error
    bool hung = false;       // still ran when the crowd's time was up
    bool killed = false;     // killed on purpose while it ran: not counted
};

// The crowd's verdict. A run that ended well and reported a number that no
// other run reported is right; the other runs that ended well are wrong.
struct Verdict {
    long runs = 0; // all but the killed
    long right = 0;
    long wrong = 0;
    long twice = 0; // of the wrong, those with a number another run reported too,
    long parts = 0; // those with a part of a number written,
    long never = 0; // and those with anything else
    long tails = 0; // of the parts, those that end a number no run reported
    long failed = 0, hung = 0, killed = 0;
    std::vector<int> reports; // how many runs that ended well reported each number
};

// Judges the runs of a crowd that was written the numbers from `first` on,
// `count` of them. A report is "n = V\n" as readint writes it, after its
// prompt; where not `prompted`, the prompt may be missing.
Verdict judge(const std::vector<Run>& runs, long first, int count, bool prompted);

} // namespace harness
