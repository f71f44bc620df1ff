/*
 * Drives CStdioIoDev over real pipes and checks its framing, a four-byte length in host byte order
 * followed by the body, as well as its end-of-stream and error behaviour. A device gets one
 * descriptor for reading and one for writing, with -1 for a direction the test leaves out. Where a
 * frame can exceed what a pipe holds, the other end runs on its own thread, since a blocking write
 * would otherwise wait for ever.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "ClientTestSupport.h"
#include "ostrim/Pipe.h"
#include "ostrim/StdioIoDev.h"

namespace {

using ostrim::CStdioIoDev;

// Steps of 7 modulo 26 give "ahovc..." and repeat only after 26 characters, so a lost or doubled
// piece changes the text unless its size is a multiple of 26.
std::string Pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    return text;
}

// Writes `bytes` into the pipe in uneven pieces, so that the reader gets
// them in many short reads.
void WriteInPieces(int fd, const std::string& bytes) {
    // Pieces grow 1, 4, 13, 40 and so on up to 88573, then restart at 7. The first write carries a
    // single byte, so even the length field arrives split.
    std::size_t done = 0, piece = 1;
    while (done < bytes.size()) {
        const std::size_t size = std::min(piece, bytes.size() - done);
        const ssize_t count = ::write(fd, bytes.data() + done, size);
        // A failed assertion returns from this function only; the calling test goes on.
        ASSERT_GT(count, 0);
        done += static_cast<std::size_t>(count);
        piece = piece * 3 + 1;
        if (piece > 100000) piece = 7;
    }
}

TEST(StdioIoDev, ReadsA16MiBFrameThatArrivesInPieces) {
    CPipe pipe = CPipe::Create(std::make_shared<ostrim::CApiEmptyLogger>());
    const std::string body = Pattern(16u << 20);
    std::string frame(4, '\0');
    const auto length = static_cast<std::uint32_t>(body.size());
    std::memcpy(&frame[0], &length, 4);
    frame += body;
    std::thread writer([&] { WriteInPieces(pipe.GetWriteFd(), frame); });
    CStdioIoDev device(pipe.GetReadFd(), -1);
    const std::string got = device.ReadString();
    writer.join();
    // Comparing inside EXPECT_TRUE keeps a failure from printing 16 MiB of text.
    EXPECT_TRUE(got == body);
}

// WriteFrame puts out the bytes WriteString does, also when the pipe takes
// only part of the first write.
TEST(StdioIoDev, WriteStringAndWriteFrameSendTheSameWholeFrame) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{65537},
                                   std::size_t{16u << 20}}) {
        for (const bool asFrame : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (asFrame ? " WriteFrame" : " WriteString"));
            CPipe pipe = CPipe::Create(std::make_shared<ostrim::CApiEmptyLogger>());
            const std::string body = Pattern(size);
            std::string got;
            bool eof = false;
            std::thread reader([&] {
                got = CStdioIoDev(pipe.GetReadFd(), -1).ReadRawText(0, eof);
            });
            {
                CStdioIoDev writer(-1, pipe.GetWriteFd());
                asFrame ? writer.WriteFrame(body) : writer.WriteString(body);
                // The reader collects until the end of the stream, so the write end must be closed
                // before the join.
                pipe.CloseWriteEnd();
            }
            reader.join();
            // Must stop the test on a short result, because the memcmp below reads four bytes of
            // it.
            ASSERT_EQ(got.size(), body.size() + 4);
            const auto length = static_cast<std::uint32_t>(size);
            EXPECT_EQ(std::memcmp(got.data(), &length, 4), 0);
            EXPECT_TRUE(got.compare(4, std::string::npos, body) == 0);
        }
    }
}

TEST(StdioIoDev, ReadStopsAtTheEndOfTheStream) {
    CPipe pipe = CPipe::Create(std::make_shared<ostrim::CApiEmptyLogger>());
    ASSERT_EQ(::write(pipe.GetWriteFd(), "abc", 3), 3);
    pipe.CloseWriteEnd();
    CStdioIoDev device(pipe.GetReadFd(), -1);
    unsigned char buffer[10];
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 3u);
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(device.Read(buffer, 0), 0u);
}

TEST(StdioIoDev, SystemErrorsCarryTheirMessage) {
    // Without this, writing to a pipe that has no reader raises SIGPIPE, whose default action ends
    // the process before EPIPE can be seen.
    ostrim_test::IgnoreSigpipe ignore;
    CPipe pipe = CPipe::Create(std::make_shared<ostrim::CApiEmptyLogger>());
    pipe.CloseReadEnd();
    CStdioIoDev device(-1, pipe.GetWriteFd());
    unsigned char byte = 0;
    try {
        device.Read(&byte, 1);
        FAIL() << "read from -1 succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
        // rfind from position 0 matches only a prefix, leaving the system's own wording unchecked.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to read data: ", 0), 0u);
    }
    try {
        device.Write(&byte, 1);
        FAIL() << "write without a reader succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EPIPE);
        EXPECT_EQ(std::string(e.what()).rfind("Failed to write data: ", 0), 0u);
    }
}

// A device never closes what it was given.
TEST(StdioIoDev, LeavesItsDescriptorsOpen) {
    CPipe pipe = CPipe::Create(std::make_shared<ostrim::CApiEmptyLogger>());
    { CStdioIoDev device(pipe.GetReadFd(), pipe.GetWriteFd()); }
    CStdioIoDev device(pipe.GetReadFd(), pipe.GetWriteFd());
    // The 14-byte frame fits in the pipe, so one thread can write it and then read it back.
    device.WriteString("still open");
    EXPECT_EQ(device.ReadString(), "still open");
}

}  // namespace
