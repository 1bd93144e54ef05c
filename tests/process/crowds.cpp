/*
 * Turns the raw output of a crowd of runs into counts. Each output is first parsed strictly into a
 * value, and a value within the written range gets an index into the reports. One pass then
 * tallies the reports of each number, and a second classifies each run against those finished
 * tallies, so the two passes cannot be merged.
 */
#include "crowds.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace harness {

namespace {

// The value reported, or nothing for another report or a value below 0.
std::optional<long> reported_value(std::string_view out, bool prompted)
{
    constexpr std::string_view prompt = "Enter an integer:";
    if (out.starts_with(prompt))
        out.remove_prefix(prompt.size());
    else if (prompted)
        return std::nullopt;
    if (!out.starts_with("n = "))
        return std::nullopt;
    // As readint writes a value: no sign, no zeros in front.
    const std::string number(out.substr(4));
    // Cleared first because strtol sets errno on overflow but does not reset it on success.
    errno = 0;
    const long value = std::strtol(number.c_str(), nullptr, 10);
    // Printing the value again rejects what strtol tolerates, such as "007\n", "+7\n" or "7"
    // without its newline.
    if (errno != 0 || value < 0 || number != std::to_string(value) + "\n")
        return std::nullopt;
    return value;
}

} // namespace

Verdict judge(const std::vector<Run>& runs, long first, int count, bool prompted)
{
    Verdict v;
    v.reports.assign(static_cast<std::size_t>(count), 0);
    // Each run's value, and where in v.reports it is counted: nothing for a
    // value never written.
    std::vector<std::optional<long>> values;
    std::vector<std::optional<std::size_t>> written;
    values.reserve(runs.size());
    written.reserve(runs.size());
    for (const Run& r : runs) {
        const auto value = reported_value(r.out, prompted);
        values.push_back(value);
        // With first 100 and count 50, 149 gets index 49, while 150 gets none.
        if (value && *value >= first && *value - first < count)
            written.emplace_back(static_cast<std::size_t>(*value - first));
        else
            written.emplace_back();
    }
    for (std::size_t run = 0; run < runs.size(); ++run)
        if (runs[run].ended_well && !runs[run].hung && written[run])
            ++v.reports[*written[run]];
    for (std::size_t run = 0; run < runs.size(); ++run) {
        const Run& r = runs[run];
        if (r.killed) {
            ++v.killed;
            continue;
        }
        ++v.runs;
        if (r.hung) {
            ++v.hung;
            continue;
        }
        if (!r.ended_well) {
            ++v.failed;
            continue;
        }
        if (const auto at = written[run]) {
            // Where two runs report the same number, its count is 2 and both are wrong; neither is
            // preferred.
            if (v.reports[*at] == 1) {
                ++v.right;
            } else {
                ++v.wrong;
                ++v.twice;
            }
            continue;
        }
        ++v.wrong;
        // Part of a number written, and the end of one no run reported?
        bool part = false;
        bool tail = false;
        const auto& value = values[run];
        const std::string digits = value ? std::to_string(*value) : "";
        // Without a parsed value the loop is skipped, and the run falls under never.
        for (std::size_t i = 0; value && i < v.reports.size(); ++i) {
            const std::string whole = std::to_string(first + static_cast<long>(i));
            if (whole.find(digits) == std::string::npos)
                continue;
            part = true;
            // If 1234 was written, a report of 23 is a part only; 34 is also a tail, provided no
            // run that ended well reported 1234.
            tail = tail || (digits.size() < whole.size() && whole.ends_with(digits) && v.reports[i] == 0);
        }
        if (part)
            ++v.parts;
        else
            ++v.never;
        if (tail)
            ++v.tails;
    }
    return v;
}

} // namespace harness
