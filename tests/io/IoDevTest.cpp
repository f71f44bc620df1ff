/*
 * Checks how strings are framed as a four-byte length plus body, and how raw text is read up to a
 * limit, on top of a device's plain Read and Write. Some tests use a real CPipe and look at the
 * bytes themselves; others use in-memory devices whose chunk size, capacity and recorded read
 * sizes make short transfers and buffer growth repeatable. Failures are told apart by exact
 * message, since the length and the body fail with different texts.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "ostrim/Pipe.h"

namespace {

using namespace std::string_literals;

// A device over an in-memory stream: each Read hands out at most `chunk`
// bytes; Write accepts `capacity` bytes in total and then reports short
// counts.
class MemoryDev : public IIoDev {
public:
    // The default capacity makes no write short. A chunk of 0 makes each read return 0, which
    // suits devices used for writing alone.
    MemoryDev(std::string input, std::size_t chunk, std::size_t capacity = SIZE_MAX)
        : input_(std::move(input)), chunk_(chunk), capacity_(capacity) {}

    std::uint64_t Read(unsigned char* buffer, std::uint64_t size) override {
        // Once the input is used up n is 0, which stands for end of stream. The subtraction cannot
        // wrap, because readPos_ advances by no more than what was left. For 5000 bytes read 1024
        // at a time, four reads are full and the fifth returns 904.
        const std::size_t n = std::min<std::uint64_t>({size, chunk_, input_.size() - readPos_});
        std::memcpy(buffer, input_.data() + readPos_, n);
        readPos_ += n;
        return n;
    }

    std::uint64_t Write(const unsigned char* data, std::uint64_t size) override {
        // With capacity 6 and body "abc", the header uses 4, so the body write gets 2 of its 3
        // bytes accepted and returns 2.
        const std::size_t n = std::min<std::uint64_t>(size, capacity_ - written_.size());
        written_.append(reinterpret_cast<const char*>(data), n);
        return n;
    }

    const std::string& Written() const { return written_; }

private:
    std::string input_;
    std::size_t readPos_ = 0;
    std::size_t chunk_;
    std::size_t capacity_;
    std::string written_;
};

bool LittleEndian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Loops because one read may return less than asked. End of stream or an error ends it early with
// a shorter string; on a blocking pipe with an open writer, asking for more than was written would
// hang.
std::string ReadAvailable(int fd, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, &bytes[got], size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper: the
// calling test goes on.
void WriteRaw(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

struct FrameCase {
    std::string text;
    std::string header;
};

TEST(IoDevFraming, FramesOnARealPipeHaveHostOrderLengthThenBody) {
    if (!LittleEndian()) GTEST_SKIP() << "expected bytes are written for a little-endian host";
    // The s suffix keeps the zero bytes that a plain C string would end at. A body of 300 is
    // 0x012C, so its low byte 2C comes first, then 01.
    const FrameCase cases[] = {
        {"", "\x00\x00\x00\x00"s},
        {"abc", "\x03\x00\x00\x00"s},
        {std::string(300, 'z'), "\x2C\x01\x00\x00"s},
        {"a\0b"s, "\x03\x00\x00\x00"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("body of " + std::to_string(c.text.size()) + " bytes");
        CPipe pipe = CPipe::Create(std::make_shared<ostrim::CApiEmptyLogger>());
        // Writing before reading on one thread works because these frames, at most 304 bytes, fit
        // in the pipe's buffer.
        pipe.WriteString(c.text);
        EXPECT_EQ(ReadAvailable(pipe.GetReadFd(), 4 + c.text.size()), c.header + c.text);
        // The second frame is read by ReadString, which starts at the right byte only if the raw
        // read above took the first frame whole.
        pipe.WriteString(c.text);
        EXPECT_EQ(pipe.ReadString(), c.text);
    }
}

struct ShortStreamCase {
    const char* name;
    std::string bytes;
    const char* error;
};

// The writer closes its end after `bytes`: the reader must fail, not hang.
TEST(IoDevFraming, StreamEndingInsideAFrameIsAFramingError) {
    // Literals are split after \x00 because a hex escape would swallow following characters such
    // as "ab" or digits. The large length, 0x000F4240, announces 1000000 bytes while ten arrive.
    const ShortStreamCase cases[] = {
        {"empty stream", "", "Failed to read string length"},
        {"half a length", "\x03\x00"s, "Failed to read string length"},
        {"short body",
         "\x03\x00\x00\x00"
         "ab"s,
         "Failed to read string"},
        {"length only", "\x05\x00\x00\x00"s, "Failed to read string"},
        {"large announced length",
         "\x40\x42\x0f\x00"
         "0123456789"s,
         "Failed to read string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPipe pipe = CPipe::Create(std::make_shared<ostrim::CApiEmptyLogger>());
        WriteRaw(pipe.GetWriteFd(), c.bytes);
        // This process holds the write end itself, so without this close ReadString would wait
        // forever instead of seeing end of stream.
        pipe.CloseWriteEnd();
        try {
            pipe.ReadString();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(IoDevFraming, CompleteFrameThenTruncatedOne) {
    CPipe pipe = CPipe::Create(std::make_shared<ostrim::CApiEmptyLogger>());
    pipe.WriteString("first");
    // Announces nine bytes and sends three. The first frame must still come out whole, so
    // ReadString may not fail early over what follows it.
    WriteRaw(pipe.GetWriteFd(),
             "\x09\x00\x00\x00"
             "par"s);
    pipe.CloseWriteEnd();
    EXPECT_EQ(pipe.ReadString(), "first");
    try {
        pipe.ReadString();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to read string");
    }
}

TEST(IoDevFraming, DeviceErrorPassesThroughReadString) {
    // Both ends are -1, so the read itself fails. The std::system_error with its code must reach
    // the caller, not be replaced by the framing error for a short length.
    CPipe pipe(std::make_shared<ostrim::CApiEmptyLogger>());
    try {
        pipe.ReadString();
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EBADF, std::generic_category()));
        EXPECT_EQ(std::string(e.what()).rfind("Failed to read data: ", 0), 0u) << e.what();
    }
}

// A device that records the largest single read it was asked for.
class CountingDev : public MemoryDev {
public:
    using MemoryDev::MemoryDev;
    std::uint64_t Read(unsigned char* buffer, std::uint64_t size) override {
        // Records the size asked for, not the bytes returned, since the request shows how much
        // buffer the reader had set aside.
        largest_ = std::max(largest_, size);
        return MemoryDev::Read(buffer, size);
    }
    std::uint64_t Largest() const { return largest_; }

private:
    std::uint64_t largest_ = 0;
};

std::string Header(std::uint32_t length) {
    std::string header(4, '\0');
    std::memcpy(&header[0], &length, 4);
    return header;
}

// The announced length is not trusted: the buffer grows with what arrives.
TEST(IoDevFraming, ALyingLengthAllocatesOnlyForWhatArrives) {
    // The header claims 4294967295 bytes but ten follow. The device sets no chunk limit, so the 64
    // KiB bound checked below must come from ReadString.
    CountingDev device(Header(0xFFFFFFFFu) + "0123456789", SIZE_MAX);
    try {
        device.ReadString();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to read string");
    }
    EXPECT_LE(device.Largest(), 64u << 10);
}

TEST(IoDevFraming, ALargeBodyArrivesWholeInGrowingSteps) {
    std::string body(3u << 20, '\0');
    // The pattern repeats only every 256 bytes, so a piece lost or shifted by any other distance
    // changes the body.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    CountingDev device(Header(static_cast<std::uint32_t>(body.size())) + body, SIZE_MAX);
    // Compared inside EXPECT_TRUE so that a failure does not print two 3 MiB strings.
    EXPECT_TRUE(device.ReadString() == body);
    // Doubling: no step is larger than what had arrived before it.
    EXPECT_LE(device.Largest(), body.size() / 2 + 1);
}

struct ShortWriteCase {
    std::size_t capacity;
    std::string text;
    const char* error;  // nullptr: succeeds
};

TEST(IoDevFraming, ShortWritesAreReported) {
    // The header needs four bytes: capacities 0 and 3 fail on the length, 4 and 6 on the body, and
    // 7 holds all of "abc". An empty body needs nothing beyond its header.
    const ShortWriteCase cases[] = {
        {0, "abc", "Failed to write string length"},
        {3, "abc", "Failed to write string length"},
        {4, "abc", "Failed to write string"},
        {6, "abc", "Failed to write string"},
        {7, "abc", nullptr},
        {4, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", body " + c.text);
        MemoryDev dev("", 0, c.capacity);
        if (c.error) {
            try {
                dev.WriteString(c.text);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            EXPECT_NO_THROW(dev.WriteString(c.text));
            EXPECT_EQ(dev.Written().size(), 4 + c.text.size());
        }
    }
}

struct RawTextCase {
    std::size_t available;
    std::size_t chunk;
    std::uint64_t max;
    bool eofBefore;
    std::size_t expectedSize;
    bool eofAfter;
};

TEST(IoDevRawText, StopsAtEndOfStreamOrOnceTheLimitIsReached) {
    // A max of 0 means no limit. The limit is checked between reads: for 1025, the first 1024
    // bytes are not enough, so a second read brings 2048. At 5000 reading stops before the end is
    // noticed; at 5001 one more read returns 0 and sets the flag.
    const RawTextCase cases[] = {
        {5000, 1024, 0, false, 5000, true},
        {5000, 1024, 1000, false, 1024, false},  // the last chunk is kept whole
        {5000, 1024, 1024, false, 1024, false},
        {5000, 1024, 1025, false, 2048, false},
        {5000, 1024, 5000, false, 5000, false},
        {5000, 1024, 5001, false, 5000, true},
        {5000, 100, 1000, false, 1000, false},
        {5000, 4096, 10, false, 1024, false},  // never more than 1024 per read
        {0, 1024, 10, false, 0, true},
        {5000, 1024, 1000, true, 1024, true},  // the flag is never cleared
    };
    std::string input(5000, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
    for (const auto& c : cases) {
        SCOPED_TRACE("available " + std::to_string(c.available) + ", chunk " +
                     std::to_string(c.chunk) + ", max " + std::to_string(c.max));
        MemoryDev dev(input.substr(0, c.available), c.chunk);
        // The flag goes in and out by reference, so a value of true from before the call must
        // survive it.
        bool eof = c.eofBefore;
        const std::string text = dev.ReadRawText(c.max, eof);
        EXPECT_EQ(text, input.substr(0, c.expectedSize));
        EXPECT_EQ(eof, c.eofAfter);
    }
}

}  // namespace
