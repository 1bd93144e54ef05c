#include "crowds.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace harness {

namespace {

constexpr std::string_view prompt = "Enter an integer:";

// Whether the digits are a part of a number written, and whether they end
// one that no run reported.
void part_of(const std::string& digits, long first, const std::vector<int>& reports, bool& part, bool& tail)
{
    part = tail = false;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const std::string written = std::to_string(first + static_cast<long>(i));
        if (written.find(digits) == std::string::npos)
            continue;
        part = true;
        tail = tail || (digits.size() < written.size() && written.ends_with(digits) && reports[i] == 0);
    }
}

} // namespace

std::optional<long> reported_value(std::string_view out, bool prompted)
{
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

Verdict judge(const std::vector<Run>& runs, long first, int count, bool prompted)
{
    Verdict v;
    v.reports.assign(static_cast<std::size_t>(count), 0);
    const auto written = [&](std::optional<long> value) {
        return value && *value >= first && *value - first < count;
    };
    for (const Run& r : runs)
        if (const auto value = reported_value(r.out, prompted); r.ended_well && !r.hung && written(value))
            ++v.reports[static_cast<std::size_t>(*value - first)];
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
        const auto value = reported_value(r.out, prompted);
        if (written(value) && v.reports[static_cast<std::size_t>(*value - first)] == 1) {
            ++v.right;
            continue;
        }
        ++v.wrong;
        if (written(value)) {
            ++v.twice;
            continue;
        }
        bool part = false, tail = false;
        if (value)
            part_of(std::to_string(*value), first, v.reports, part, tail);
        ++*(part ? &v.parts : &v.never);
        v.tails += tail;
    }
    return v;
}

} // namespace harness
