// Decoding arbitrary text stays inside its bounds and is stable; encoding
// arbitrary bytes with any line length and any line-end separator decodes
// back to the bytes, and every encoder agrees with the plain one.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrim/base64.h"

namespace {

using namespace ostrim::detail;

void Check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "base64: %s\n", what);
    std::abort();
}

std::string AsString(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto maxLineLength = in.ConsumeIntegralInRange<unsigned>(0, 80);
    std::string separator;
    for (auto n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n)
        separator += in.ConsumeBool() ? '\r' : '\n';
    const bool endWithSeparator = in.ConsumeBool();
    const std::vector<unsigned char> bytes = in.ConsumeRemainingBytes<unsigned char>();

    // Decoding arbitrary text: at most 3 bytes per 4 characters, and what
    // comes out encodes to something that decodes to it again.
    std::string decoded;
    DecodeBase64(bytes.data(), bytes.size(), decoded);
    Check(decoded.size() <= (bytes.size() + 3) / 4 * 3, "decoder output past its bound");
    std::vector<unsigned char> decodedVector;
    DecodeBase64(bytes.data(), bytes.size(), decodedVector);
    Check(AsString(decodedVector) == decoded, "decoders disagree");
    std::vector<unsigned char> again;
    fromBase64(toBase64(reinterpret_cast<const unsigned char*>(decoded.data()), decoded.size()),
               again);
    Check(AsString(again) == decoded, "decoded bytes do not survive a round trip");

    // Encoding: the line-broken text decodes to the input, and without its
    // line ends it is the unbroken encoding.
    const std::string plain = toBase64(bytes);
    Check(IsBase64(plain), "unbroken encoding holds a foreign character");
    std::string broken;
    EncodeBase64(bytes.data(), bytes.size(), broken, maxLineLength, separator, endWithSeparator);
    std::vector<unsigned char> brokenVector;
    EncodeBase64(bytes.data(), bytes.size(), brokenVector, maxLineLength, separator,
                 endWithSeparator);
    Check(AsString(brokenVector) == broken, "encoders disagree");
    std::string stripped;
    for (char c : broken)
        if (!is_eol(static_cast<unsigned char>(c))) stripped += c;
    Check(stripped == plain, "line breaking changed the encoding");
    std::vector<unsigned char> back;
    fromBase64(broken, back);
    Check(back == bytes, "encoded bytes do not come back");
    return 0;
}
