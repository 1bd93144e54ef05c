// libFuzzer target: the conversion fed an input whole and fed it in pieces
// must say the same, and agree with the reference model. It is built twice,
// with the target's own scan and with the portable one.
//
// Input layout: byte 0 holds, in its low three bits, how many cuts to make;
// the next that many bytes place the cuts (each a fraction of the text's
// length, in 256ths); the rest is the text.

#include "../model.hpp"
#include "conversion.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

struct Said {
    std::size_t taken = 0;
    bool ended_early = false; // ended before the input did
    bool matched = false;
    std::int32_t value = 0;
};

Said feed(std::string_view text, const std::vector<std::size_t>& cuts)
{
    Conversion conversion;
    Said said;
    std::size_t at = 0;
    auto feed_up_to = [&](std::size_t end) {
        if (conversion.ended() || end <= at)
            return;
        const std::size_t took = conversion.feed(text.data() + at, end - at);
        if (took > end - at || (took < end - at && !conversion.ended()))
            std::abort(); // took more than it was given, or stopped without ending
        said.taken += took;
        at = end;
    };
    for (const std::size_t cut : cuts)
        feed_up_to(cut);
    feed_up_to(text.size());
    said.ended_early = conversion.ended();
    conversion.end();
    said.matched = conversion.matched();
    said.value = said.matched ? conversion.value() : 0;
    return said;
}

[[noreturn]] void mismatch(const char* what)
{
    (void)std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t count = std::min<std::size_t>(data[0] & 7U, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < count; ++i)
        cuts.push_back(data[1 + i] * text.size() / 256);
    std::sort(cuts.begin(), cuts.end());

    const Said whole = feed(text, {});
    const Said pieces = feed(text, cuts);
    const model::Result expected = model::convert(text);

    if (whole.taken != pieces.taken || whole.ended_early != pieces.ended_early ||
        whole.matched != pieces.matched || whole.value != pieces.value)
        mismatch("fed whole and fed in pieces differ");
    if (whole.taken != expected.taken)
        mismatch("bytes taken differ from the model");
    if (whole.ended_early != (expected.taken < text.size()))
        mismatch("where the number ended differs from the model");
    if (whole.matched != expected.matched || (expected.matched && whole.value != expected.value))
        mismatch("value differs from the model");
    return 0;
}
