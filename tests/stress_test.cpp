// Many runs at once on random inputs, each checked against the reference
// model: the bytes written, the status, and the rest left for the next reader.

#include "harness.hpp"
#include "model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

using namespace harness;

namespace {

constexpr int workers = 16;
constexpr int runs_per_worker = 200;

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

int open_descriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

TEST(Stress, ManyRunsAtOnceAgreeWithTheModel)
{
    const int descriptors_before = open_descriptors();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    threads.reserve(workers);
    std::vector<std::string> first_failure(workers);
    for (int worker = 0; worker < workers; ++worker) {
        threads.emplace_back([&, worker] {
            std::mt19937 random(static_cast<unsigned>(12345 + worker));
            for (int i = 0; i < runs_per_worker; ++i) {
                const std::string input = random_input(random);
                const Source source = all_sources[random() % std::size(all_sources)];
                const model::Result expected = model::convert(input);
                const Outcome got = run(source, input);
                const std::string shown = expected.matched ? std::to_string(expected.value) : "0";
                if (got.out != transcript(shown) || !got.err.empty() || got.status != exited(0) ||
                    got.rest != input.substr(expected.taken)) {
                    ++mismatches;
                    auto& failure = first_failure[static_cast<std::size_t>(worker)];
                    if (failure.empty())
                        failure = std::string(name(source)) + " input " + testing::PrintToString(input) +
                            " gave " + testing::PrintToString(got.out) + " and left " +
                            testing::PrintToString(got.rest);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& failure : first_failure)
        if (!failure.empty())
            ADD_FAILURE() << failure;
    EXPECT_EQ(mismatches.load(), 0);

    // Nothing left behind: no child unwaited for, no descriptor left open.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(open_descriptors(), descriptors_before);
}

} // namespace
