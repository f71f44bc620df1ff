// Framed and raw reads over an in-memory device fed arbitrary bytes with
// arbitrary short reads. Every read either returns bytes that were fed or
// throws the framing error, and no allocation on the way is larger than a
// small multiple of what was fed: a frame length alone must not buy memory.
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "FaultyIoDev.h"

namespace {

// The largest single allocation while `watching` is set (malloc hooks see
// every allocation, operator new included).
bool watching = false;
std::size_t largest = 0;

void OnMalloc(const volatile void*, std::size_t size) {
    if (watching && size > largest) largest = size;
}
void OnFree(const volatile void*) {}

const int kHooks = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);

// Room for a buffer that doubles as bytes arrive, from a first step of up to
// 64 KiB, plus the string's own rounding.
std::size_t Bound(std::size_t fed) { return 2 * fed + (128u << 10); }

void Check(bool holds, const char* what, std::size_t a = 0, std::size_t b = 0) {
    if (holds) return;
    std::fprintf(stderr, "read: %s (%zu, %zu)\n", what, a, b);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)kHooks;
    FuzzedDataProvider in(data, size);
    ostrim_test::FaultyIoDev::Faults faults;
    for (auto n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n)
        faults.caps.push_back(in.ConsumeIntegralInRange<std::uint64_t>(0, 9000));
    const bool raw = in.ConsumeBool();
    const auto max = in.ConsumeIntegralInRange<std::uint64_t>(0, 5000);
    const std::string fed = in.ConsumeRemainingBytesAsString();
    ostrim_test::FaultyIoDev device(fed, faults);

    std::size_t delivered = 0;
    for (int reads = 0; reads < 64 && device.BytesRead() < fed.size(); ++reads) {
        const std::uint64_t before = device.BytesRead();
        std::string got;
        largest = 0;
        watching = true;
        try {
            if (raw) {
                bool eof = false;
                got = device.ReadRawText(max, eof);
            } else {
                got = device.ReadString();
            }
        } catch (const std::runtime_error&) {
            watching = false;
            Check(largest <= Bound(fed.size()), "allocation not bounded by the input", largest,
                  fed.size());
            return 0;  // a framing error ends the stream
        }
        watching = false;
        Check(largest <= Bound(fed.size()), "allocation not bounded by the input", largest,
              fed.size());
        Check(device.BytesRead() > before || got.empty(), "bytes out of nothing");
        Check(fed.compare(before + (raw ? 0 : 4), got.size(), got) == 0,
              "read bytes that were not fed at that place");
        delivered += got.size();
        Check(delivered <= fed.size(), "delivered more than fed", delivered, fed.size());
        if (raw && got.empty()) break;
    }
    return 0;
}
