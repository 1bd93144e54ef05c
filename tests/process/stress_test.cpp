// Many runs at once on random inputs, each checked against the reference
// model: the bytes written, the status, and the rest left for the next reader.

#include "harness.hpp"
#include "model.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace harness;

namespace {

constexpr int at_once = 16;
constexpr int batches = 200;

// Inputs from the bytes that matter to the conversion: white space, signs,
// digits, letters, NUL and high bytes, runs of them more often than not.
std::string random_input(std::mt19937& random)
{
    static const std::string alphabet = std::string(" \t\n\v\f\r+-0123456789aZx.") + '\0' + "\x80\xa0\xff";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> repeat(1, 12);
    std::string input;
    for (int pieces = length(random); pieces > 0; --pieces)
        input.append(static_cast<std::size_t>(repeat(random) == 1 ? 30 : 1), alphabet[pick(random)]);
    return input;
}

// One run of a batch: its input, and where from.
struct Started {
    std::string input;
    Source source;
    std::unique_ptr<Input> in;
};

// The runs of a batch are started together and waited for as a crowd, each
// on an input of its own: one that stops fails the test within seconds.
TEST(Stress, ManyRunsAtOnceAgreeWithTheModel)
{
    // The same inputs every run, so that a failure can be run again.
    std::mt19937 random(12345); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    int mismatches = 0;
    for (int batch = 0; batch < batches; ++batch) {
        std::vector<Started> runs(at_once);
        std::vector<Child> readers;
        readers.reserve(runs.size());
        for (Started& run : runs) {
            run.input = random_input(random);
            run.source = all_sources[random() % std::size(all_sources)];
            run.in = std::make_unique<Input>(run.source, run.input);
            readers.push_back(start(on(run.in->child_end())));
        }
        const std::vector<Outcome> outcomes = wait_all(readers);
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const Started& run = runs[i];
            const Outcome& got = outcomes[i];
            const std::string rest = run.in->rest();
            const model::Result expected = model::convert(run.input);
            const std::string shown = expected.matched ? std::to_string(expected.value) : "0";
            if (got.out != transcript(shown) || !got.err.empty() || got.status != exited(0) ||
                rest != run.input.substr(expected.taken)) {
                if (++mismatches <= 10)
                    ADD_FAILURE() << name(run.source) << " input " << testing::PrintToString(run.input)
                                  << " gave " << testing::PrintToString(got.out) << ", "
                                  << testing::PrintToString(got.err) << ", "
                                  << testing::PrintToString(got.status) << " and left "
                                  << testing::PrintToString(rest);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
