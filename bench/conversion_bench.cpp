// The conversion alone, over the inputs that can run on for gigabytes: blank
// lines before the number, leading zeros, and digits past saturation.
//
// The benchmark holds this file twice: built against the scan the target
// uses, and against the portable scan, whose rows end in "/portable".

#include "conversion.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void scan(benchmark::State& state, const std::string& block)
{
    for (auto _ : state) {
        Conversion conversion;
        benchmark::DoNotOptimize(conversion.feed(block.data(), block.size()));
        benchmark::DoNotOptimize(conversion.ended());
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(block.size()));
}

std::string repeated(const std::string& unit, std::size_t size)
{
    std::string block;
    while (block.size() < size)
        block += unit;
    block.resize(size);
    return block;
}

constexpr std::size_t block = std::size_t{64} * 1024;

void BM_BlankLines(benchmark::State& state) { scan(state, repeated(" \t\n", block)); }
void BM_LeadingZeros(benchmark::State& state)
{
    std::string zeros(block, '0');
    zeros.front() = '-';
    scan(state, zeros);
}
void BM_SaturatedDigits(benchmark::State& state) { scan(state, repeated("9876543210", block)); }
void BM_ShortNumber(benchmark::State& state) { scan(state, "  -2147483648\n"); }

#if defined(READINT_PORTABLE_SCAN)
#define ROW(function) BENCHMARK(function)->Name(#function "/portable")
#else
#define ROW(function) BENCHMARK(function)
#endif

ROW(BM_BlankLines);
ROW(BM_LeadingZeros);
ROW(BM_SaturatedDigits);
ROW(BM_ShortNumber);

} // namespace
