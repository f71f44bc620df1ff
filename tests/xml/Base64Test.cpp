/*
 * Checks the Base64 encoder, decoder and classifiers in two ways: against tables of fixed cases
 * and against slow reference versions fed with pseudo-random input. Encode and Decode wrap the
 * library calls, running the string and the byte-vector forms on the same input and requiring
 * equal results, so a test that goes through them covers both. The reference encoder still relies
 * on the library for line breaking, which therefore has its own direct test.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ostrim/base64.h"

namespace b64 = ostrim::detail;
using Bytes = std::vector<unsigned char>;

namespace {

// A character's index is its 6-bit value: the reference encoder indexes this string and the
// reference decoder searches it.
const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string StringOf(const Bytes& b) { return std::string(b.begin(), b.end()); }
// The pointer borrows from the string and is valid only while that string lives unchanged.
const unsigned char* Ptr(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Both output forms of the encoder, checked to agree; returns the text.
std::string Encode(const std::string& in, unsigned maxLine, const std::string& separator,
                   bool end) {
    // Both outputs start with different old content, so an encoder that appended instead of
    // replacing would make the two forms disagree.
    std::string text = "stale";
    b64::EncodeBase64(Ptr(in), in.size(), text, maxLine, separator, end);
    Bytes bytes = {1, 2, 3};
    b64::EncodeBase64(Ptr(in), in.size(), bytes, maxLine, separator, end);
    EXPECT_EQ(StringOf(bytes), text);
    return text;
}

// Both output forms of the decoder, each from an input buffer of exactly
// the text's size, so that a read past the end is a heap overflow.
std::string Decode(const std::string& text) {
    const Bytes exact(text.begin(), text.end());
    std::string out = "stale";
    b64::DecodeBase64(exact.data(), exact.size(), out);
    Bytes bytes = {1, 2, 3};
    b64::DecodeBase64(exact.data(), exact.size(), bytes);
    EXPECT_EQ(StringOf(bytes), out);
    return out;
}

// The encoder as plain steps: every character through AppendWithMaxLineLength.
std::string ReferenceEncode(const std::string& in, unsigned maxLine, const std::string& separator,
                            bool end) {
    Bytes out;
    // Empty input returns before the end flag is looked at, so it yields no separator even when
    // one is asked for.
    if (in.empty()) return "";
    unsigned line = 0;
    // The line counter lives across calls, so a break can fall inside a group of four characters.
    auto put = [&](char c) {
        b64::AppendWithMaxLineLength(out, static_cast<unsigned char>(c), line, maxLine, separator);
    };
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // Three bytes form one 24-bit number, cut into four 6-bit indexes from the top: "foo" is
        // 0x666F6F, whose first index is 25, the letter Z.
        unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                     static_cast<unsigned char>(in[i + 1]) << 8 |
                     static_cast<unsigned char>(in[i + 2]);
        for (int k = 3; k >= 0; --k) put(kAlphabet[(v >> (6 * k)) & 63]);
    }
    const std::size_t rest = in.size() - i;
    if (rest) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        // One leftover byte gives two characters and two bytes give three. For "f", v is 0x660000
        // and shifts of 18 and 12 give 25 and 32, so "Zg"; the next loop pads it to "Zg==".
        // Padding also goes through put and so counts towards the line length.
        for (std::size_t k = 0; k <= rest; ++k) put(kAlphabet[(v >> (18 - 6 * k)) & 63]);
        for (std::size_t k = rest; k < 3; ++k) put('=');
    }
    // Appended directly, past the line counter, so it can follow a separator that the limit has
    // just added.
    if (end) out.insert(out.end(), separator.begin(), separator.end());
    return StringOf(out);
}

// The decoder as plain steps, one character at a time.
std::string ReferenceDecode(const std::string& text) {
    std::string out;
    unsigned group = 0;
    int count = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        const std::size_t v = kAlphabet.find(c);
        if (c == '\0' || v == std::string::npos) break;
        group = group << 6 | static_cast<unsigned>(v);
        if (++count == 4) {
            // The casts keep the low 8 bits, so no masking is needed.
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
            count = 0;
        }
    }
    // Moves a partial group up to where a full one would sit. "Zg" leaves 0x660 with count 2;
    // shifted by 12 it is 0x660000, and the loop emits count - 1 bytes, here "f". A count of 0 or
    // 1 emits nothing.
    group <<= 6 * (4 - count);
    for (int k = 0; k < count - 1; ++k) out += static_cast<char>(group >> (16 - 8 * k));
    return out;
}

}  // namespace

// The inputs run from zero to six bytes, so each remainder modulo 3, and with it each amount of
// padding, occurs in both directions.
TEST(Base64, Rfc4648Vectors) {
    const struct {
        const char* plain;
        const char* encoded;
    } vectors[] = {{"", ""},
                   {"f", "Zg=="},
                   {"fo", "Zm8="},
                   {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="},
                   {"fooba", "Zm9vYmE="},
                   {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.plain);
        const std::string plain = v.plain;
        EXPECT_EQ(Encode(plain, 0, "\n", false), v.encoded);
        EXPECT_EQ(b64::toBase64(Ptr(plain), plain.size()), v.encoded);
        EXPECT_EQ(b64::toBase64(BytesOf(plain)), v.encoded);
        EXPECT_EQ(Decode(v.encoded), plain);
        Bytes decoded = {9};
        b64::fromBase64(v.encoded, decoded);
        EXPECT_EQ(StringOf(decoded), plain);
        EXPECT_TRUE(b64::IsBase64(v.encoded));
    }
}

TEST(Base64, LineBreaking) {
    // A separator follows as soon as a line reaches maxLine, not before the next character. With a
    // limit of 3, "Zm9vYmE=" breaks after "Zm9" and "vYm", while the two-character rest "E=" gets
    // none. A limit of 0 means no breaking.
    const struct {
        const char* plain;
        unsigned maxLine;
        const char* separator;
        bool end;
        const char* encoded;
    } cases[] = {
        {"foobar", 4, "\n", false, "Zm9v\nYmFy\n"},  // the last full line too
        {"foo", 4, "\n", true, "Zm9v\n\n"},          // limit, then end flag
        {"f", 4, "\n", false, "Zg==\n"},             // padding counts
        {"", 4, "\n", true, ""},                     // nothing, whatever the flag
        {"", 0, "\n", true, ""},
        {"foobar", 0, "\n", true, "Zm9vYmFy\n"},
        {"fooba", 3, "\r\n", false, "Zm9\r\nvYm\r\nE="},
        {"foobar", 1, "-", false, "Z-m-9-v-Y-m-F-y-"},
        {"foo", 2, "<br>", true, "Zm<br>9v<br><br>"},
        {"foob", 5, "", true, "Zm9vYg=="},
        {"foobar", 100, "\n", false, "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.plain) + " / " + std::to_string(c.maxLine));
        EXPECT_EQ(Encode(c.plain, c.maxLine, c.separator, c.end), c.encoded);
    }
    // toBase64 never breaks a line.
    const std::string long_input(1000, 'x');
    EXPECT_EQ(b64::toBase64(Ptr(long_input), long_input.size()).find('\n'), std::string::npos);
}

TEST(Base64, AppendWithMaxLineLength) {
    Bytes out;
    unsigned line = 0;
    b64::AppendWithMaxLineLength(out, 'a', line, 2, "|");
    EXPECT_EQ(line, 1u);
    b64::AppendWithMaxLineLength(out, 'b', line, 2, "|");
    EXPECT_EQ(line, 0u);
    // The limit test must be "at least", not "equal": the counter goes from 7 to 8 with a limit of
    // 2 and still has to break and reset.
    line = 7;  // already past the limit: the next character ends the line
    b64::AppendWithMaxLineLength(out, 'c', line, 2, "||");
    EXPECT_EQ(line, 0u);
    // With a limit of 0 the counter still advances, but no separator is written.
    b64::AppendWithMaxLineLength(out, 'd', line, 0, "|");
    EXPECT_EQ(line, 1u);
    EXPECT_EQ(StringOf(out), "ab|c||d");
}

TEST(Base64, LenientDecoding) {
    const struct {
        const char* text;
        std::string plain;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},  // line ends anywhere are skipped
        {"\nZ\rm\n\n9v\r", "foo"},
        {"Zm9v YmFy", "foo"},  // a blank ends decoding
        {"Zm9v\tYmFy", "foo"},
        {"Zm8", "fo"},  // unpadded groups
        {"Zg", "f"},
        {"Z", ""},  // a lone leftover gives nothing
        {"Zm9vY", "foo"},
        {"Zg==Zm9v", "f"},  // the first "=" ends it
        {"Zm9vYmFy====", "foobar"},
        {"=Zm9v", ""},
        {"Zh==", "f"},  // unused low bits are not checked
        {"!Zm9v", ""},
        {"Zm9v-_Zm9v", "foo"},  // the URL-safe alphabet is foreign
        {"Zm9v\xffYmFy", "foo"},
        {"Zm9v Zm9v Zm9v", "foo"},  // a blank separator stops at the first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Decode(c.text), c.plain);
    }
    // The explicit length keeps the characters behind the NUL; built from the bare literal, the
    // string would end there and the case would prove nothing about the decoder.
    EXPECT_EQ(Decode(std::string("Zm9v\0YmFy", 9)), "foo");
    EXPECT_EQ(Decode(""), "");
}

TEST(Base64, EncoderMatchesPlainStepsAndDecodesBack) {
    std::mt19937 random(77);
    std::uniform_int_distribution<int> byte(0, 255);
    // Only line-end characters or nothing, because the decoder skips those; any other separator
    // would stop it at the first break and spoil the round trip.
    const std::string separators[] = {"\n", "\r\n", "", "\r"};
    for (int round = 0; round < 2000; ++round) {
        std::string plain(round % 97, '\0');
        for (char& c : plain) c = static_cast<char>(byte(random));
        // The moduli 97, 11, 4 and 3 share no factor, so lengths, limits, separators and end flags
        // do not move in step. All 132 combinations of the last three come up within the first 132
        // rounds.
        const unsigned maxLine = round % 11;
        const std::string& separator = separators[round % 4];
        const bool end = round % 3 == 0;
        const std::string encoded = Encode(plain, maxLine, separator, end);
        ASSERT_EQ(encoded, ReferenceEncode(plain, maxLine, separator, end));
        ASSERT_EQ(Decode(encoded), plain);
        // Classifies the unbroken form, since IsBase64 refuses line ends.
        ASSERT_EQ(b64::IsBase64(b64::toBase64(Ptr(plain), plain.size())), true);
    }
}

TEST(Base64, DecoderMatchesPlainStepsOnAnyBytes) {
    std::mt19937 random(78);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> kind(0, 19);
    for (int round = 0; round < 5000; ++round) {
        std::string text(round % 131, '\0');
        for (char& c : text) {
            // Sixteen of the twenty values pick an alphabet character, so full groups often form
            // before something ends the decoding. Values 16 and 17 index the two line-end
            // characters.
            const int k = kind(random);
            // Mostly alphabet, with line ends, padding and foreign bytes.
            c = k < 16    ? kAlphabet[byte(random) % 64]
                : k < 18  ? "\r\n"[k - 16]
                : k == 18 ? '='
                          : static_cast<char>(byte(random));
        }
        ASSERT_EQ(Decode(text), ReferenceDecode(text)) << text;
    }
}

TEST(Base64, Classification) {
    int alphabet = 0;
    for (int c = 0; c < 256; ++c) {
        const auto u = static_cast<unsigned char>(c);
        const bool in = kAlphabet.find(static_cast<char>(c)) != std::string::npos && c != 0;
        EXPECT_EQ(b64::is_base64(u), in) << c;
        EXPECT_EQ(b64::is_eol(u), c == '\r' || c == '\n') << c;
        // Counts the distinct characters of kAlphabet as well: a letter repeated in place of
        // another would leave 63 and fail the check below, so the table the reference versions
        // rely on is itself tested.
        alphabet += in;
    }
    EXPECT_EQ(alphabet, 64);

    // IsBase64 is stricter than the decoder about line ends, yet lenient about length: "Z" passes,
    // and so does any of the padding runs here that follows an alphabet character. Padding alone,
    // or with a character after it, fails. The texts are std::string so that one can hold a NUL.
    const struct {
        std::string text;
        bool base64;
    } cases[] = {
        {"", true},         {"Zm9v", true},
        {"Zg==", true},     {"Zg======", true},
        {"Zm9v+/09", true}, {"Z", true},
        {"=", false},       {"===", false},
        {"Z=g", false},     {"Zg==\n", false},
        {"Zm9v\n", false},  {"Zm 9v", false},
        {"-_", false},      {std::string("Zg\0", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(b64::IsBase64(c.text), c.base64) << c.text;
}
