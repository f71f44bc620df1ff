// Base64 encode and decode of 1 MiB without line limit, beside memcpy of
// the same buffer. Bytes processed are the 1 MiB of plain data.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ostrim/base64.h"

namespace {

namespace b64 = ostrim::detail;
// One more than a multiple of 3 (3 x 349525 + 1), so the encoded text ends in a padded group:
// 349526 groups of 4, or 1398104 characters.
constexpr std::size_t kSize = 1 << 20;

const std::vector<unsigned char>& Plain() {
    // Built on the first call and shared by the benchmarks; the fixed seed gives the same bytes in
    // each run, so results stay comparable.
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> bytes(kSize);
        std::mt19937 random(1);
        for (auto& b : bytes) b = static_cast<unsigned char>(random());
        return bytes;
    }();
    return data;
}

const std::string& Encoded() {
    static const std::string text = b64::toBase64(Plain());
    return text;
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<unsigned char> out(kSize);
    for (auto _ : state) {
        std::memcpy(out.data(), Plain().data(), kSize);
        // The pointer escapes here and the next call makes memory count as read; without both, the
        // compiler could drop the copy.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_EncodeString(benchmark::State& state) {
    // Outlives the loop, so capacity kept from one pass can serve the next.
    std::string out;
    for (auto _ : state) {
        b64::EncodeBase64(Plain().data(), kSize, out, 0, "\n", false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_EncodeVector(benchmark::State& state) {
    std::vector<unsigned char> out;
    for (auto _ : state) {
        b64::EncodeBase64(Plain().data(), kSize, out, 0, "\n", false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_EncodeLines76(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        // At 76 characters a line, the 1398104 characters make 18396 full lines and a last one of
        // 8.
        b64::EncodeBase64(Plain().data(), kSize, out, 76, "\r\n", true);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_ToBase64(benchmark::State& state) {
    for (auto _ : state) {
        // A new string each pass, so its allocation and release are timed too, unlike in
        // BM_EncodeString.
        std::string out = b64::toBase64(Plain().data(), kSize);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_DecodeString(benchmark::State& state) {
    // Fetched before the loop so that building the text is not timed.
    const std::string& text = Encoded();
    std::string out;
    for (auto _ : state) {
        b64::DecodeBase64(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_DecodeVector(benchmark::State& state) {
    const std::string& text = Encoded();
    std::vector<unsigned char> out;
    for (auto _ : state) {
        b64::DecodeBase64(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts decoded bytes, not the 1398104 characters read, which keeps the rate comparable with
    // encoding and memcpy.
    state.SetBytesProcessed(state.iterations() * kSize);
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_EncodeString);
BENCHMARK(BM_EncodeVector);
BENCHMARK(BM_EncodeLines76);
BENCHMARK(BM_ToBase64);
BENCHMARK(BM_DecodeString);
BENCHMARK(BM_DecodeVector);

BENCHMARK_MAIN();
