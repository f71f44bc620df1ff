#include "ostrim/base64.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace ostrim {
namespace detail {

// The alphabet in table order: a 6-bit value v is the character at v.
// Constant-initialised, so codec calls from other static initialisers are
// safe.
constexpr char base64_chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789+/";
static_assert(sizeof(base64_chars) == 65, "64 characters and the terminator");

namespace {

constexpr std::uint8_t kEol = 0x40;             // skipped
constexpr std::uint8_t kStop = 0x80;            // "=" and every other foreign byte
constexpr std::uint32_t kNotBase64 = 1u << 24;  // above any 24-bit group

// `value` classifies every byte; `shifted[k]` holds the character's bits
// already in place for position k of a group, or kNotBase64, so that one OR
// of four lookups both builds a group and says whether it was all valid.
struct DecodeTables {
    std::uint8_t value[256];
    std::uint32_t shifted[4][256];
};

constexpr DecodeTables MakeDecodeTables() {
    DecodeTables t{};
    for (int c = 0; c < 256; ++c) {
        t.value[c] = kStop;
        for (int k = 0; k < 4; ++k) t.shifted[k][c] = kNotBase64;
    }
    t.value[static_cast<unsigned char>('\r')] = kEol;
    t.value[static_cast<unsigned char>('\n')] = kEol;
    for (int v = 0; v < 64; ++v) {
        const auto c = static_cast<unsigned char>(base64_chars[v]);
        t.value[c] = static_cast<std::uint8_t>(v);
        for (int k = 0; k < 4; ++k) t.shifted[k][c] = static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    return t;
}

constexpr DecodeTables kDecode = MakeDecodeTables();

// The two characters of every 12-bit value, first character first, so that
// a 3-byte group is written with two lookups.
struct PairTable {
    char pair[4096][2];
};

constexpr PairTable MakePairTable() {
    PairTable t{};
    for (int v = 0; v < 4096; ++v) {
        t.pair[v][0] = base64_chars[v >> 6];
        t.pair[v][1] = base64_chars[v & 63];
    }
    return t;
}

constexpr PairTable kPairs = MakePairTable();

constexpr std::size_t kNoRoom = std::numeric_limits<std::size_t>::max();

// Exact length of the encoded text; kNoRoom when it does not fit a size_t,
// which the container then refuses with std::length_error.
std::size_t EncodedSize(std::size_t size, unsigned maxLineLength, std::size_t separatorSize,
                        bool endWithSeparator) {
    if (size == 0) return 0;
    std::size_t chars = 0;
    if (__builtin_mul_overflow(size / 3 + (size % 3 != 0), std::size_t{4}, &chars)) return kNoRoom;
    std::size_t separators =
        (maxLineLength ? chars / maxLineLength : 0) + (endWithSeparator ? 1 : 0);
    std::size_t total = 0;
    if (__builtin_mul_overflow(separators, separatorSize, &total) ||
        __builtin_add_overflow(total, chars, &total)) {
        return kNoRoom;
    }
    return total;
}

// Writes characters and breaks lines as AppendWithMaxLineLength does.
class LineWriter {
public:
    LineWriter(unsigned char* out, unsigned maxLineLength, const std::string& separator)
        : out_(out), max_(maxLineLength), separator_(separator) {}

    void Put(unsigned char c) {
        *out_++ = c;
        ++line_;
        if (max_ != 0 && line_ >= max_) {
            Separator();
            line_ = 0;
        }
    }
    // Four characters at once when they fit the line; false leaves them to
    // Put, one by one.
    bool PutGroup(const char* first, const char* second) {
        if (max_ - line_ < 4) return false;
        std::memcpy(out_, first, 2);
        std::memcpy(out_ + 2, second, 2);
        out_ += 4;
        line_ += 4;
        if (line_ == max_) {
            Separator();
            line_ = 0;
        }
        return true;
    }
    void Separator() {
        std::memcpy(out_, separator_.data(), separator_.size());
        out_ += separator_.size();
    }
    unsigned char* End() const { return out_; }
    // For callers that wrote characters themselves, on a line without limit.
    void MoveTo(unsigned char* out) { out_ = out; }

private:
    unsigned char* out_;
    unsigned line_ = 0;
    unsigned max_;
    const std::string& separator_;
};

inline unsigned char Char(std::uint32_t bits) {
    return static_cast<unsigned char>(base64_chars[bits & 63]);
}

// Fills exactly EncodedSize(...) bytes at `out`. `size` is not 0.
void EncodeInto(const unsigned char* in, std::size_t size, unsigned char* out,
                unsigned maxLineLength, const std::string& separator, bool endWithSeparator) {
    const std::size_t full = size - size % 3;
    std::size_t i = 0;
    LineWriter writer(out, maxLineLength, separator);
    if (maxLineLength == 0) {
        // Without line breaks the groups go straight out.
        unsigned char* p = writer.End();
        for (; i < full; i += 3, p += 4) {
            const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) |
                                    std::uint32_t{in[i + 2]};
            std::memcpy(p, kPairs.pair[v >> 12], 2);
            std::memcpy(p + 2, kPairs.pair[v & 0xfff], 2);
        }
        writer.MoveTo(p);
    } else {
        for (; i < full; i += 3) {
            const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) |
                                    std::uint32_t{in[i + 2]};
            if (!writer.PutGroup(kPairs.pair[v >> 12], kPairs.pair[v & 0xfff])) {
                writer.Put(Char(v >> 18));
                writer.Put(Char(v >> 12));
                writer.Put(Char(v >> 6));
                writer.Put(Char(v));
            }
        }
    }
    const std::size_t rest = size - full;
    if (rest != 0) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
        writer.Put(Char(v >> 18));
        writer.Put(Char(v >> 12));
        writer.Put(rest == 2 ? Char(v >> 6) : '=');
        writer.Put('=');
    }
    if (endWithSeparator) writer.Separator();
}

// No more bytes than this come out of `size` characters, however many of
// them are skipped or end the text.
std::size_t DecodedBound(std::size_t size) { return size / 4 * 3 + size % 4; }

// Decodes into `out`, which has room for DecodedBound(size) bytes, and
// returns the number of bytes written.
std::size_t DecodeInto(const unsigned char* in, std::size_t size, unsigned char* out) {
    const auto& s = kDecode.shifted;
    unsigned char* p = out;
    std::size_t i = 0;
    std::uint32_t group = 0;
    int count = 0;
    while (true) {
        if (count == 0) {
            // Whole groups of four alphabet characters, the common case.
            while (size - i >= 8) {
                const std::uint32_t v =
                    s[0][in[i]] | s[1][in[i + 1]] | s[2][in[i + 2]] | s[3][in[i + 3]];
                const std::uint32_t w =
                    s[0][in[i + 4]] | s[1][in[i + 5]] | s[2][in[i + 6]] | s[3][in[i + 7]];
                if ((v | w) & kNotBase64) break;
                p[0] = static_cast<unsigned char>(v >> 16);
                p[1] = static_cast<unsigned char>(v >> 8);
                p[2] = static_cast<unsigned char>(v);
                p[3] = static_cast<unsigned char>(w >> 16);
                p[4] = static_cast<unsigned char>(w >> 8);
                p[5] = static_cast<unsigned char>(w);
                p += 6;
                i += 8;
            }
            while (size - i >= 4) {
                const std::uint32_t v =
                    s[0][in[i]] | s[1][in[i + 1]] | s[2][in[i + 2]] | s[3][in[i + 3]];
                if (v & kNotBase64) break;
                p[0] = static_cast<unsigned char>(v >> 16);
                p[1] = static_cast<unsigned char>(v >> 8);
                p[2] = static_cast<unsigned char>(v);
                p += 3;
                i += 4;
            }
        }
        if (i == size) break;
        const std::uint8_t v = kDecode.value[in[i++]];
        if (v == kEol) continue;
        if (v == kStop) break;
        group = (group << 6) | v;
        if (++count == 4) {
            p[0] = static_cast<unsigned char>(group >> 16);
            p[1] = static_cast<unsigned char>(group >> 8);
            p[2] = static_cast<unsigned char>(group);
            p += 3;
            group = 0;
            count = 0;
        }
    }
    // k leftover characters give k - 1 bytes, the missing ones read as 0.
    if (count >= 2) {
        group <<= 6 * (4 - count);
        *p++ = static_cast<unsigned char>(group >> 16);
        if (count == 3) *p++ = static_cast<unsigned char>(group >> 8);
    }
    return static_cast<std::size_t>(p - out);
}

template <typename Out>
void Encode(const unsigned char* data, std::size_t size, Out& out, unsigned maxLineLength,
            const std::string& separator, bool endWithSeparator) {
    out.clear();
    if (size == 0) return;
    // One allocation of the exact length, then one pass that fills it.
    out.resize(EncodedSize(size, maxLineLength, separator.size(), endWithSeparator));
    EncodeInto(data, size, reinterpret_cast<unsigned char*>(&out[0]), maxLineLength, separator,
               endWithSeparator);
}

template <typename Out>
void Decode(const unsigned char* text, std::size_t size, Out& out) {
    out.clear();
    if (size == 0) return;
    out.resize(DecodedBound(size));
    out.resize(DecodeInto(text, size, reinterpret_cast<unsigned char*>(&out[0])));
}

}  // namespace

bool is_base64(unsigned char c) { return kDecode.value[c] < 64; }

bool is_eol(unsigned char c) { return c == '\r' || c == '\n'; }

bool IsBase64(const std::string& text) {
    std::size_t end = text.find_last_not_of('=');
    // Only "=" characters: the string is checked whole, and fails.
    end = end == std::string::npos ? text.size() : end + 1;
    for (std::size_t i = 0; i < end; ++i) {
        if (!is_base64(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::string toBase64(const unsigned char* data, std::size_t size) {
    std::string out;
    EncodeBase64(data, size, out, 0, "\n", false);
    return out;
}

std::string toBase64(const std::vector<unsigned char>& data) {
    return toBase64(data.data(), data.size());
}

void fromBase64(const std::string& text, std::vector<unsigned char>& out) {
    DecodeBase64(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
}

void EncodeBase64(const unsigned char* data, std::size_t size, std::string& out,
                  unsigned maxLineLength, const std::string& separator, bool endWithSeparator) {
    Encode(data, size, out, maxLineLength, separator, endWithSeparator);
}

void EncodeBase64(const unsigned char* data, std::size_t size, std::vector<unsigned char>& out,
                  unsigned maxLineLength, const std::string& separator, bool endWithSeparator) {
    Encode(data, size, out, maxLineLength, separator, endWithSeparator);
}

void DecodeBase64(const unsigned char* text, std::size_t size, std::string& out) {
    Decode(text, size, out);
}

void DecodeBase64(const unsigned char* text, std::size_t size, std::vector<unsigned char>& out) {
    Decode(text, size, out);
}

void AppendWithMaxLineLength(std::vector<unsigned char>& out, unsigned char c, unsigned& lineLength,
                             unsigned maxLineLength, const std::string& separator) {
    out.push_back(c);
    ++lineLength;
    if (maxLineLength != 0 && lineLength >= maxLineLength) {
        out.insert(out.end(), separator.begin(), separator.end());
        lineLength = 0;
    }
}

}  // namespace detail
}  // namespace ostrim
