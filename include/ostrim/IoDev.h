// A byte device (one read and one write operation) and, on top of it, the
// framing used between a client and a server executable: each message is a
// 4-byte length in host byte order followed by the body. A device is used by
// one thread at a time; the framing keeps no state between calls.
#ifndef OSTRIM_IODEV_H
#define OSTRIM_IODEV_H

#include <cstdint>
#include <string>

#include "ostrim/export.h"

class OSTRIM_API IIoDev {
public:
    // Reads up to `size` bytes; 0 means end of stream. How far one call goes
    // towards `size` is the device's choice.
    virtual std::uint64_t Read(unsigned char* buffer, std::uint64_t size) = 0;
    virtual std::uint64_t Write(const unsigned char* data, std::uint64_t size) = 0;
    virtual ~IIoDev();

    // One framed message. Neither repeats a short transfer: each relies on
    // the device's Read/Write to deliver the whole count. A body of 2^32
    // bytes or more does not fit the length field and is refused before
    // anything is written. ReadString does not trust the announced length:
    // its buffer grows as the body arrives (from 64 KiB, doubling), so
    // memory follows what was received, and the device is asked for the
    // body in those steps.
    void WriteString(const std::string& text);
    std::string ReadString();
    // Unframed bytes until the end of the stream (sets `eof`, never clears
    // it) or until at least `max` bytes are collected (0: no limit). Reads in
    // 1024-byte chunks, so the result may pass `max` by up to 1023 bytes.
    std::string ReadRawText(std::uint64_t max, bool& eof);
};

namespace ostrim {

// The longest message that the process client and the service loop accept
// unless told otherwise (CApiClientInvoker::Options::maxMessageBytes,
// CApiService::SetMaxMessageBytes): far above any message sent in practice,
// far below the lengths that text read as a length field gives (printable
// text in the length's most significant byte makes 512 MiB or more), so a
// stream out of step is noticed at its first wrong length instead of
// waiting for bytes that never come.
constexpr std::uint64_t kDefaultMaxMessageBytes = 256u << 20;

}  // namespace ostrim

#endif
