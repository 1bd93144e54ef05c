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
    errno = 0;
    const long value = std::strtol(number.c_str(), nullptr, 10);
    if (errno != 0 || value < 0 || number != std::to_string(value) + "\n")
        return std::nullopt;
    return value;
}

} // namespace

Verdict judge(const std::vector<Run>& runs, long first, int count, bool prompted)
{
    Verdict v;
    v.reports.assign(static_cast<std::size_t>(count), 0);
    // Where in v.reports a run's value is counted, or nothing for one not written.
    const auto written = [&](const Run& r) -> std::optional<std::size_t> {
        const auto value = reported_value(r.out, prompted);
        if (!value || *value < first || *value - first >= count)
            return std::nullopt;
        return static_cast<std::size_t>(*value - first);
    };
    for (const Run& r : runs)
        if (const auto at = written(r); r.ended_well && !r.hung && at)
            ++v.reports[*at];
    for (const Run& r : runs) {
        if (r.killed) {
            ++v.killed;
            continue;
        }
        ++v.runs;
        if (r.hung || !r.ended_well) {
            ++*(r.hung ? &v.hung : &v.failed);
            continue;
        }
        const auto at = written(r);
        if (at) {
            ++*(v.reports[*at] == 1 ? &v.right : &v.twice);
            v.wrong += v.reports[*at] > 1;
            continue;
        }
        ++v.wrong;
        // Part of a number written, and the end of one no run reported?
        bool part = false, tail = false;
        const auto value = reported_value(r.out, prompted);
        const std::string digits = value ? std::to_string(*value) : "";
        for (std::size_t i = 0; value && i < v.reports.size(); ++i) {
            const std::string whole = std::to_string(first + static_cast<long>(i));
            if (whole.find(digits) == std::string::npos)
                continue;
            part = true;
            tail = tail || (digits.size() < whole.size() && whole.ends_with(digits) && v.reports[i] == 0);
        }
        ++*(part ? &v.parts : &v.never);
        v.tails += tail;
    }
    return v;
}

} // namespace harness
