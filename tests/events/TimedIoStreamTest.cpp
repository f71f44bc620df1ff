#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "EventTestSupport.h"
#include "FdCount.h"
#include "RecordingLogger.h"
#include "ostrim/CancelException.h"
#include "ostrim/TimedIoStream.h"

using ostrim::io::CTimedIoStream;
using ostrim::io::event::CCancelException;
using ostrim::io::event::CTimeoutException;
using namespace ostrim_test;
using namespace std::chrono_literals;

namespace {

// Two system pipes: the stream writes into `toPeer` and reads from
// `fromPeer`; the test plays the peer on the other two ends.
struct Wiring {
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    PipeEnds toPeer = MakePipe();
    PipeEnds fromPeer = MakePipe();
    CPipe TakeStreamEnds() {
        return CPipe(fromPeer.read.Release(), toPeer.write.Release(), logger);
    }
};

// The peer's side of one exchange: reads a frame, sends it back.
void EchoOneFrame(Wiring& wiring) {
    const std::string header = ReadAll(wiring.toPeer.read.Get(), 4);
    std::uint32_t length = 0;
    std::memcpy(&length, header.data(), sizeof length);
    WriteAll(wiring.fromPeer.write.Get(), header + ReadAll(wiring.toPeer.read.Get(), length));
}

bool IsNonBlocking(int fd) { return fcntl(fd, F_GETFL) & O_NONBLOCK; }

// A number far above anything the test opens, checked to be free.
int ClosedFdNumber() {
    const std::set<int> open = OpenFds();
    int fd = 900;
    while (open.count(fd)) ++fd;
    return fd;
}

}  // namespace

TEST(TimedIoStream, TakesOverThePipeAndCarriesMessages) {
    for (const auto timeout : {0s, 5s}) {
        SCOPED_TRACE(timeout.count());
        const std::set<int> before = OpenFds();
        auto logger = std::make_shared<RecordingLogger>();
        {
            // One system pipe: what the stream writes comes back to it.
            CPipe pipe = CPipe::Create(logger);
            CTimedIoStream stream(std::move(pipe), timeout);
            EXPECT_EQ(pipe.GetReadFd(), -1);
            EXPECT_EQ(pipe.GetWriteFd(), -1);
            const std::set<int> owned = OpenFds();
            { CPipe gone = std::move(pipe); }
            EXPECT_EQ(OpenFds(), owned);
            stream.Write("hello");
            EXPECT_EQ(stream.Read(), "hello");
            stream.Write("");
            EXPECT_EQ(stream.Read(), "");
        }
        EXPECT_EQ(OpenFds(), before);
        EXPECT_FALSE(logger->HasPrefix("E "));
    }
}

TEST(TimedIoStream, EmptyMessageIsFourZeroBytesAndDestructionClosesBothEnds) {
    IgnoreSigpipe quiet;
    Wiring wiring;
    {
        CTimedIoStream stream(wiring.TakeStreamEnds(), 5s);
        stream.Write("");
        EXPECT_EQ(ReadAll(wiring.toPeer.read.Get(), 4), std::string(4, '\0'));
    }
    // The peer sees the end of its input, and nobody reads its output.
    EXPECT_EQ(ReadAll(wiring.toPeer.read.Get(), 1), "");
    EXPECT_EQ(::write(wiring.fromPeer.write.Get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(TimedIoStream, LargeMessagesTravelBothWays) {
    Wiring wiring;
    std::string message(3 << 20, '\0');
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i % 253);
    CTimedIoStream stream(wiring.TakeStreamEnds(), 5s);
    // Both directions exceed the pipe buffer.
    Peer peer([&] { EchoOneFrame(wiring); });
    stream.Write(message);
    EXPECT_EQ(stream.Read(), message);
}

struct GrowthStep {
    std::size_t messageSize;
    int bufferAfter;  // both pipes' buffer size after the echo
};

TEST(TimedIoStream, PipeBuffersGrowOnlyForMessagesLargerThanThemUpTo256KiB) {
    {
        PipeEnds probe = MakePipe();
        if (fcntl(probe.write.Get(), F_SETPIPE_SZ, 256 * 1024) == -1)
            GTEST_SKIP() << "this system does not let pipes grow to 256 KiB";
    }
    // Once through Write and Read, once through Exchange.
    for (const bool exchange : {false, true}) {
        SCOPED_TRACE(exchange ? "Exchange" : "Write and Read");
        Wiring wiring;
        const int initial = fcntl(wiring.toPeer.read.Get(), F_GETPIPE_SZ);
        ASSERT_LT(initial, 100000);
        CTimedIoStream stream(wiring.TakeStreamEnds(), 5s);
#ifdef OSTRIM_PORTABLE
        // The portable build leaves every buffer at the system's size.
        const GrowthStep steps[] = {{1000, initial}, {100000, initial}, {3 << 20, initial}};
#else
        const GrowthStep steps[] = {
            {1000, initial}, {100000, 128 * 1024}, {50, 128 * 1024}, {3 << 20, 256 * 1024}};
#endif
        for (const auto& step : steps) {
            SCOPED_TRACE(step.messageSize);
            const std::string message(step.messageSize, 'm');
            Peer peer([&] { EchoOneFrame(wiring); });
            if (exchange) {
                EXPECT_EQ(stream.Exchange(message, std::nullopt), message);
            } else {
                stream.Write(message);
                EXPECT_EQ(stream.Read(), message);
            }
            EXPECT_EQ(fcntl(wiring.toPeer.read.Get(), F_GETPIPE_SZ), step.bufferAfter);
            EXPECT_EQ(fcntl(wiring.fromPeer.write.Get(), F_GETPIPE_SZ), step.bufferAfter);
        }
    }
}

struct BrokenPeerCase {
    std::string name;
    std::string bytes;  // sent before the peer closes its end
    std::string error;
};

void PrintTo(const BrokenPeerCase& c, std::ostream* out) { *out << c.name; }

class TimedIoStreamBrokenPeer : public ::testing::TestWithParam<BrokenPeerCase> {};

TEST_P(TimedIoStreamBrokenPeer, EndOfPeerOutputFailsTheRead) {
    const BrokenPeerCase c = GetParam();
    Wiring wiring;
    CTimedIoStream stream(wiring.TakeStreamEnds(), 1s);
    WriteAll(wiring.fromPeer.write.Get(), c.bytes);
    wiring.fromPeer.write.Reset();
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { stream.Read(); }), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimedIoStreamBrokenPeer,
    ::testing::Values(
        BrokenPeerCase{"ClosesAtOnce", "", "Failed to read string length"},
        BrokenPeerCase{"ClosesInsideTheLength", "\x05\x00", "Failed to read string length"},
        BrokenPeerCase{"ClosesInsideTheBody", Header(10) + "abc", "Failed to read string"},
        BrokenPeerCase{"HugeLengthThenCloses", Header(1u << 20), "Failed to read string"}),
    [](const ::testing::TestParamInfo<BrokenPeerCase>& info) { return info.param.name; });

TEST(TimedIoStream, ConstructionFailuresLeaveEachDescriptorWithOneOwner) {
    const std::set<int> before = OpenFds();
    auto logger = std::make_shared<RecordingLogger>();
    {
        // The read device fails after the write device took the write end:
        // the write end is closed by the device alone, the pipe keeps the
        // read end.
        PipeEnds ends = MakePipe();
        ends.read.Reset();
        const int writeFd = ends.write.Get();
        const int badFd = ClosedFdNumber();
        CPipe pipe(badFd, ends.write.Release(), logger);
        EXPECT_THROW(CTimedIoStream(std::move(pipe), 5s), std::system_error);
        EXPECT_EQ(pipe.GetReadFd(), badFd);
        EXPECT_EQ(pipe.GetWriteFd(), -1);
        EXPECT_EQ(OpenFds(), before);
        // Whatever takes the freed number next must not be closed by the pipe.
        UniqueFd reuse(::dup2(STDERR_FILENO, writeFd));
        ASSERT_EQ(reuse.Get(), writeFd);
        pipe.CloseWriteEnd();
        EXPECT_NE(fcntl(reuse.Get(), F_GETFD), -1);
        pipe.Detach();  // the bad number was never open
    }
    EXPECT_EQ(OpenFds(), before);
    {
        // The write device fails first: the pipe keeps both, untouched.
        PipeEnds ends = MakePipe();
        ends.write.Reset();
        const int readFd = ends.read.Get();
        const int badFd = ClosedFdNumber();
        CPipe pipe(ends.read.Release(), badFd, logger);
        try {
            CTimedIoStream stream(std::move(pipe), 5s);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(EBADF, std::generic_category()));
            EXPECT_EQ(std::string(e.what()).rfind("Failed to set blocking options for socket: ", 0),
                      0u);
        }
        EXPECT_EQ(pipe.GetReadFd(), readFd);
        EXPECT_EQ(pipe.GetWriteFd(), badFd);
        EXPECT_FALSE(IsNonBlocking(readFd));
        pipe.CloseReadEnd();
        pipe.Detach();
    }
    EXPECT_EQ(OpenFds(), before);
    {
        // A negative timeout is refused before anything is taken over.
        CPipe pipe = CPipe::Create(logger);
        const int readFd = pipe.GetReadFd(), writeFd = pipe.GetWriteFd();
        EXPECT_THROW(CTimedIoStream(std::move(pipe), -1s), std::invalid_argument);
        EXPECT_EQ(pipe.GetReadFd(), readFd);
        EXPECT_EQ(pipe.GetWriteFd(), writeFd);
        EXPECT_FALSE(IsNonBlocking(readFd));
        EXPECT_FALSE(IsNonBlocking(writeFd));
    }
    EXPECT_EQ(OpenFds(), before);
    EXPECT_FALSE(logger->HasPrefix("E ")) << "a pipe closed a descriptor it no longer owned";
}

// --- exchanges that end early -----------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Well under the 5-second slice that a flag asked between slices would need.
constexpr auto kPrompt = 2s;

bool Readable(int fd) {
    pollfd record{fd, POLLIN, 0};
    return ::poll(&record, 1, 0) == 1;
}

// A stream over two pipes, with the test as its peer.
class StreamExchange : public ::testing::Test {
protected:
    // One framed request as the peer receives it.
    std::string NextRequest() {
        const std::string header = ReadAll(peerIn_, 4);
        std::uint32_t length = 0;
        if (header.size() == 4) std::memcpy(&length, header.data(), 4);
        return ReadAll(peerIn_, length);
    }
    static Clock::time_point Soon() { return Clock::now() + 100ms; }

    Wiring wiring_;
    int peerIn_ = wiring_.toPeer.read.Get();      // requests arrive here
    int peerOut_ = wiring_.fromPeer.write.Get();  // answers go out here
    CTimedIoStream stream_{wiring_.TakeStreamEnds(), 30s};
};

class StreamExchangeLateAnswer : public StreamExchange,
                                 public ::testing::WithParamInterface<std::size_t> {};

// However much of the late answer had arrived when its exchange ran out of
// time (nothing, part of the length, the length, part of the body), the next
// exchange skips exactly the rest of it and returns its own answer.
TEST_P(StreamExchangeLateAnswer, IsSkippedFromWhereverItStopped) {
    const std::string late = Frame("answer A");
    const std::size_t arrived = GetParam();
    {
        // The first part comes once the request is there, as from a real
        // peer: bytes before it would put the stream out of step.
        Peer first([&] {
            EXPECT_EQ(NextRequest(), "A");
            WriteAll(peerOut_, late.substr(0, arrived));
        });
        EXPECT_EQ(MessageOf<CTimeoutException>([&] { stream_.Exchange("A", Soon()); }),
                  "Timeout exceeded.");
    }
    EXPECT_TRUE(stream_.IsAnswerOwed());
    EXPECT_FALSE(stream_.IsBroken());

    WriteAll(peerOut_, late.substr(arrived));
    Peer peer([&] {
        EXPECT_EQ(NextRequest(), "B");
        WriteAll(peerOut_, Frame("answer B"));
    });
    EXPECT_EQ(stream_.Exchange("B", std::nullopt), "answer B");
    EXPECT_FALSE(stream_.IsAnswerOwed());
}

INSTANTIATE_TEST_SUITE_P(CutAt, StreamExchangeLateAnswer, ::testing::Values(0, 2, 4, 7));

class StreamExchangeStrayBytes : public StreamExchange,
                                 public ::testing::WithParamInterface<bool> {};

// A byte waiting where no answer is owed (a second answer to one request,
// say) would shift every later answer by one: the exchange breaks the
// stream instead and writes nothing, with or without an owed answer drained
// first.
TEST_P(StreamExchangeStrayBytes, BreakTheStreamBeforeTheRequestIsWritten) {
    if (GetParam()) {
        EXPECT_THROW(stream_.Exchange("A", Soon()), CTimeoutException);
        EXPECT_EQ(NextRequest(), "A");
        WriteAll(peerOut_, Frame("answer A"));
    }
    WriteAll(peerOut_, Frame("answer A again"));
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { stream_.Exchange("B", std::nullopt); }),
              "The stream is out of step with its peer: bytes arrived while no answer was owed");
    EXPECT_TRUE(stream_.IsBroken());
    EXPECT_FALSE(Readable(peerIn_)) << "the request was written";
}

INSTANTIATE_TEST_SUITE_P(AfterADrainedAnswer, StreamExchangeStrayBytes, ::testing::Bool());

// A second answer right behind the first, in the same write: the first
// exchange still gets its own answer, and the next one breaks the stream
// without writing.
TEST_F(StreamExchange, BytesRightBehindAnAnswerBreakTheNextExchange) {
    {
        Peer peer([&] {
            EXPECT_EQ(NextRequest(), "A");
            WriteAll(peerOut_, Frame("answer A") + Frame("answer A"));
        });
        EXPECT_EQ(stream_.Exchange("A", std::nullopt), "answer A");
    }
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { stream_.Exchange("B", std::nullopt); }),
              "The stream is out of step with its peer: bytes arrived while no answer was owed");
    EXPECT_TRUE(stream_.IsBroken());
    EXPECT_FALSE(Readable(peerIn_)) << "the request was written";
}

// A drain that runs out of time as well writes nothing and keeps the same
// answer owed, however far it got: at most one answer is ever owed.
TEST_F(StreamExchange, AFailedDrainWritesNothingAndKeepsTheSameAnswerOwed) {
    const std::string late = Frame("answer A");
    EXPECT_THROW(stream_.Exchange("A", Soon()), CTimeoutException);
    WriteAll(peerOut_, late.substr(0, 6));
    EXPECT_THROW(stream_.Exchange("B", Soon()), CTimeoutException);
    EXPECT_THROW(stream_.Exchange("C", Clock::now()), CTimeoutException);
    EXPECT_TRUE(stream_.IsAnswerOwed());
    EXPECT_FALSE(stream_.IsBroken());
    EXPECT_EQ(NextRequest(), "A");
    EXPECT_FALSE(Readable(peerIn_)) << "a request was written before the drain ended";

    WriteAll(peerOut_, late.substr(6));
    Peer peer([&] {
        EXPECT_EQ(NextRequest(), "D");
        WriteAll(peerOut_, Frame("answer D"));
    });
    EXPECT_EQ(stream_.Exchange("D", std::nullopt), "answer D");
}

// Cancel from another thread ends the exchange within milliseconds; once
// cleared, the next exchange skips the late answer as after a time limit.
TEST_F(StreamExchange, CancelEndsTheExchangeAndTheAnswerIsOwed) {
    Peer canceller([&] {
        EXPECT_EQ(NextRequest(), "A");
        stream_.Cancel();
    });
    const auto start = Clock::now();
    EXPECT_EQ(MessageOf<CCancelException>([&] { stream_.Exchange("A", std::nullopt); }),
              "Call cancelled.");
    EXPECT_LT(Clock::now() - start, kPrompt);
    canceller.Join();
    EXPECT_TRUE(stream_.IsAnswerOwed());
    stream_.ClearCancel();

    WriteAll(peerOut_, Frame("answer A"));
    Peer peer([&] {
        EXPECT_EQ(NextRequest(), "B");
        WriteAll(peerOut_, Frame("answer B"));
    });
    EXPECT_EQ(stream_.Exchange("B", std::nullopt), "answer B");
}

struct BreakCase {
    const char* name;
    std::size_t requestSize;  // a request bigger than any pipe is cut
    bool closePeer;           // the peer's output ends
    bool broken;
    bool owed;
};

void PrintTo(const BreakCase& c, std::ostream* out) { *out << c.name; }

class StreamExchangeBreak : public StreamExchange,
                            public ::testing::WithParamInterface<BreakCase> {};

// Only an exchange that leaves the peer out of step for good breaks the
// stream: a request cut inside its frame, or the end of the peer's output.
TEST_P(StreamExchangeBreak, OnlyWhatCannotBeRealignedBreaksTheStream) {
    const BreakCase c = GetParam();
    if (c.closePeer) wiring_.fromPeer.write.Reset();
    EXPECT_ANY_THROW(stream_.Exchange(std::string(c.requestSize, 'r'), Soon()));
    EXPECT_EQ(stream_.IsBroken(), c.broken);
    EXPECT_EQ(stream_.IsAnswerOwed(), c.owed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamExchangeBreak,
    ::testing::Values(BreakCase{"AnswerLate", 10, false, false, true},
                      BreakCase{"PeerOutputEnded", 10, true, true, true}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return info.param.name; });

// A request bigger than any pipe, cancelled once its first bytes have
// reached the peer: the peer would read the rest as garbage, so the stream
// is broken and owes nothing.
TEST_F(StreamExchange, ARequestCutInsideItsFrameBreaksTheStream) {
    Peer canceller([&] {
        pollfd record{peerIn_, POLLIN, 0};
        EXPECT_EQ(::poll(&record, 1, -1), 1);
        stream_.Cancel();
    });
    EXPECT_THROW(stream_.Exchange(std::string(8u << 20, 'r'), std::nullopt), CCancelException);
    canceller.Join();
    EXPECT_TRUE(stream_.IsBroken());
    EXPECT_FALSE(stream_.IsAnswerOwed());
}

TEST_F(StreamExchange, APassedDeadlineWritesNothingAndOwesNothing) {
    EXPECT_THROW(stream_.Exchange("A", Clock::now() - 1ms), CTimeoutException);
    EXPECT_FALSE(stream_.IsAnswerOwed());
    EXPECT_FALSE(stream_.IsBroken());
    EXPECT_FALSE(Readable(peerIn_));
}

}  // namespace
