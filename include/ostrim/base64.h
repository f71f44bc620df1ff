// Base64 with the standard alphabet and "=" padding, optional line breaking
// on output, and a lenient decoder that stops quietly at the first byte that
// is neither a base64 character nor a line end. Free functions without
// shared state: any thread may call them on its own buffers.
#ifndef OSTRIM_BASE64_H
#define OSTRIM_BASE64_H

#include <cstddef>
#include <string>
#include <vector>

#include "ostrim/export.h"

namespace ostrim {
namespace detail {

// One of the 64 alphabet characters; "=" and line ends are not.
OSTRIM_API bool is_base64(unsigned char c);
// Carriage return or line feed.
OSTRIM_API bool is_eol(unsigned char c);
// The text, less its trailing "=", holds base64 characters only. True for
// the empty string, false for a string of "=" alone.
OSTRIM_API bool IsBase64(const std::string& text);

// One padded line, never broken.
OSTRIM_API std::string toBase64(const unsigned char* data, std::size_t size);
OSTRIM_API std::string toBase64(const std::vector<unsigned char>& data);
// Replaces `out` with the bytes decoded from `text`.
OSTRIM_API void fromBase64(const std::string& text, std::vector<unsigned char>& out);

// Replaces `out` with the encoding of `data`. With `maxLineLength` other than
// 0, `separator` follows every full line (the last one too, and padding
// counts); `endWithSeparator` adds one more separator at the end of a
// non-empty output.
OSTRIM_API void EncodeBase64(const unsigned char* data, std::size_t size, std::string& out,
                             unsigned maxLineLength, const std::string& separator,
                             bool endWithSeparator);
OSTRIM_API void EncodeBase64(const unsigned char* data, std::size_t size,
                             std::vector<unsigned char>& out, unsigned maxLineLength,
                             const std::string& separator, bool endWithSeparator);

// Replaces `out` with the bytes of `text`: line ends are skipped, "=" or any
// other foreign byte ends decoding, and a last group of k < 4 characters
// gives k - 1 bytes. Reads no byte past text + size.
OSTRIM_API void DecodeBase64(const unsigned char* text, std::size_t size, std::string& out);
OSTRIM_API void DecodeBase64(const unsigned char* text, std::size_t size,
                             std::vector<unsigned char>& out);

// Appends `c` and counts it into `lineLength`; once the line holds
// `maxLineLength` characters (0: no limit), appends `separator` and starts a
// new line.
OSTRIM_API void AppendWithMaxLineLength(std::vector<unsigned char>& out, unsigned char c,
                                        unsigned& lineLength, unsigned maxLineLength,
                                        const std::string& separator);

}  // namespace detail
}  // namespace ostrim

#endif
