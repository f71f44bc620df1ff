/*
 * Exercises CInterruptibleIoDev on real pipes and a loopback socket: how it asks its events before
 * waiting, transfers data, reports poll errors and owns its descriptor. A typical test makes a
 * pipe, releases one end into the device and drives the other end itself or from a Peer thread.
 * Where timing matters, a ProbeEvent added last tells the peer that the earlier events have been
 * asked, so the peer acts only after that. Deadlines run on a fake clock, so none of these tests
 * waits for one in real time.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "EventTestSupport.h"
#include "FdCount.h"
#include "ostrim/AtomicEvent.h"
#include "ostrim/InterruptibleIoDev.h"

using ostrim::CInterruptibleIoDev;
using ostrim::io::event::CAtomicEvent;
using ostrim::io::event::CTimeoutException;
using namespace ostrim_test;
using namespace std::chrono_literals;

namespace {

// The event is set before anyone holds it, so the first Check throws `message`.
std::shared_ptr<CAtomicEvent> SetEvent(const std::string& message) {
    auto event = std::make_shared<CAtomicEvent>();
    event->Set(message);
    return event;
}

std::shared_ptr<FakeClockTimeoutEvent> ExpiredDeadline() {
    auto event = std::make_shared<FakeClockTimeoutEvent>(1s);
    // Reset at 1000 with a limit of 1 s, the event is unset up to 1001 and set from 1002 on.
    event->SetNow(1002);
    return event;
}

}  // namespace

TEST(InterruptibleIoDev, ZeroSizeTransfersReturnAtOnceWithoutAskingEvents) {
    PipeEnds ends = MakePipe();
    auto probe = std::make_shared<ProbeEvent>();
    // Release leaves -1 in the pipe pair, so the device alone closes the descriptor.
    CInterruptibleIoDev reader(ends.read.Release());
    CInterruptibleIoDev writer(ends.write.Release());
    for (CInterruptibleIoDev* dev : {&reader, &writer}) {
        dev->AddEvent(probe);
        // This event throws when asked, so a zero-size transfer that consulted its events would
        // fail here as well as in the probe's count.
        dev->AddEvent(SetEvent("must not be asked"));
    }
    unsigned char byte = 0;
    EXPECT_EQ(reader.Read(&byte, 0), 0u);
    EXPECT_EQ(writer.Write(&byte, 0), 0u);
    EXPECT_EQ(probe->Checks(), 0);
}

TEST(InterruptibleIoDev, EventsAreAskedInTheOrderAdded) {
    PipeEnds ends = MakePipe();
    // With a byte already waiting, the first poll ends the wait, so the log holds one round of
    // checks.
    WriteAll(ends.write.Get(), "x");
    auto log = std::make_shared<std::vector<std::string>>();
    CInterruptibleIoDev reader(ends.read.Release());
    reader.AddEvent(std::make_shared<ProbeEvent>("first", log));
    reader.AddEvent(std::make_shared<ProbeEvent>("second", log));
    unsigned char byte = 0;
    ASSERT_EQ(reader.Read(&byte, 1), 1u);
    EXPECT_EQ(*log, (std::vector<std::string>{"first", "second"}));
}

TEST(InterruptibleIoDev, FirstSetEventAddedWinsAndNothingIsTransferred) {
    struct Row {
        std::shared_ptr<ostrim::io::event::IEvent> first, second;
        std::string message;
    };
    // The rows cover two set events, an unset one ahead of a set one, and a passed deadline on
    // either side of a set event. Each row expects the message of the first set event, whatever
    // its type.
    const Row rows[] = {
        {SetEvent("first"), SetEvent("second"), "first"},
        {std::make_shared<CAtomicEvent>(), SetEvent("second"), "second"},
        {ExpiredDeadline(), SetEvent("second"), "Timeout exceeded."},
        {SetEvent("first"), ExpiredDeadline(), "first"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        PipeEnds ends = MakePipe();
        WriteAll(ends.write.Get(), "x");
        // The number is kept because `ends.read` no longer knows it after Release, and the pipe is
        // read directly below.
        const int fd = ends.read.Get();
        CInterruptibleIoDev reader(ends.read.Release());
        reader.AddEvent(row.first);
        reader.AddEvent(row.second);
        unsigned char byte = 0;
        // Caught as std::exception because the rows throw different types; the deadline's own type
        // is checked after the loop.
        EXPECT_EQ(MessageOf<std::exception>([&] { reader.Read(&byte, 1); }), row.message);
        // The descriptor stays open and the byte unread.
        EXPECT_EQ(ReadAll(fd, 1), "x");
    }
    // The deadline throws its own type, caught as such.
    PipeEnds ends = MakePipe();
    CInterruptibleIoDev reader(ends.read.Release());
    reader.AddEvent(ExpiredDeadline());
    EXPECT_THROW(reader.WaitForRead(), CTimeoutException);
}

struct LateFrameCase {
    std::string name;
    std::string bytes;  // what the peer sends once the deadline has passed
    bool timesOut;      // else ReadString returns `body`
    std::string body;
};

void PrintTo(const LateFrameCase& c, std::ostream* out) { *out << c.name; }

class InterruptibleIoDevLateFrame : public ::testing::TestWithParam<LateFrameCase> {};

// The peer answers inside the first slice but after the deadline: readiness
// wins for the length, and the wait before a non-empty body finds the
// deadline passed. An empty body needs no wait.
TEST_P(InterruptibleIoDevLateFrame, ReadinessWinsWithinTheSlice) {
    const LateFrameCase c = GetParam();
    PipeEnds ends = MakePipe();
    const int fd = ends.read.Get();
    auto deadline = std::make_shared<FakeClockTimeoutEvent>(2s);
    auto probe = std::make_shared<ProbeEvent>();
    CInterruptibleIoDev reader(ends.read.Release());
    reader.AddEvent(deadline);
    reader.AddEvent(probe);  // asked after the deadline: once it is, the reader polls
    Peer peer([&] {
        // Once the probe has been asked, the deadline before it has already been passed as unset
        // at second 1000. Only then does the clock move to 1003, past 1002, and only after that
        // are the bytes sent. Writing first could let the reader finish the body before the
        // deadline had passed.
        probe->WaitForChecks(1);
        deadline->SetNow(1003);
        WriteAll(ends.write.Get(), c.bytes);
    });
    if (c.timesOut) {
        EXPECT_EQ(MessageOf<CTimeoutException>([&] { reader.ReadString(); }), "Timeout exceeded.");
        // The device has made the read end non-blocking, so ReadAll stops at an empty pipe instead
        // of waiting. Joining first makes sure that the peer has written everything.
        peer.Join();
        // The body, if any, was left in the pipe.
        EXPECT_EQ(ReadAll(fd, c.bytes.size() - 4), c.bytes.substr(4));
    } else {
        EXPECT_EQ(reader.ReadString(), c.body);
    }
    // The single check belongs to the wait for the length. In the timeout cases the second round
    // throws at the deadline, before the probe's turn; with an empty body there is no second
    // round.
    EXPECT_EQ(probe->Checks(), 1);
}

// "WholeFrame" sends 4 length bytes and 3 body bytes, so "abc" must remain in the pipe.
// "HugeLengthThenNothing" announces 1048576 bytes but sends only the 4 length bytes, so nothing
// remains to be read.
INSTANTIATE_TEST_SUITE_P(
    Table, InterruptibleIoDevLateFrame,
    ::testing::Values(LateFrameCase{"WholeFrame", Frame("abc"), true, ""},
                      LateFrameCase{"EmptyBody", Frame(""), false, ""},
                      LateFrameCase{"HugeLengthThenNothing", Header(1u << 20), true, ""}),
    [](const ::testing::TestParamInfo<LateFrameCase>& info) { return info.param.name; });

TEST(InterruptibleIoDev, HangupEndsTheWaitAndBufferedBytesAreRead) {
    PipeEnds ends = MakePipe();
    WriteAll(ends.write.Get(), "hello");
    // Closing the only write end causes the hangup, while the five bytes stay in the pipe. The
    // first Read therefore returns 5 of the 100 requested, and the next returns 0 for end of
    // stream.
    ends.write.Reset();
    CInterruptibleIoDev reader(ends.read.Release());
    unsigned char buffer[100] = {};
    ASSERT_EQ(reader.Read(buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), 0u);
}

// A transfer larger than the pipe buffer takes many non-blocking system
// calls; the device repeats until the whole count is done.
TEST(InterruptibleIoDev, LargeTransfersCompleteAcrossPartialCalls) {
    std::string data(1 << 20, '\0');
    // The term i * 7 alone would repeat every 256 bytes; i / 251 shifts it so that neighbouring
    // blocks differ and a lost or doubled one is noticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    {
        PipeEnds ends = MakePipe();
        CInterruptibleIoDev writer(ends.write.Release());
        std::string received;
        // The peer must drain the pipe while the device writes: 1 MiB exceeds the usual pipe
        // capacity, so without a reader the write couldn't finish. This end stays blocking,
        // because each end of a pipe has its own status flags.
        Peer peer([&] { received = ReadAll(ends.read.Get(), data.size()); });
        EXPECT_EQ(writer.Write(bytes, data.size()), data.size());
        // `received` is assigned on the peer's thread, so it may be compared only after the join.
        peer.Join();
        EXPECT_EQ(received, data);
    }
    {
        PipeEnds ends = MakePipe();
        CInterruptibleIoDev reader(ends.read.Release());
        Peer peer([&] {
            // The last chunk starts at 1048000 and has 576 bytes; substr cuts it at the end of the
            // data.
            for (std::size_t at = 0; at < data.size(); at += 1000)
                WriteAll(ends.write.Get(), data.substr(at, 1000));
        });
        std::string received(data.size(), '\0');
        EXPECT_EQ(reader.Read(reinterpret_cast<unsigned char*>(&received[0]), received.size()),
                  data.size());
        EXPECT_EQ(received, data);
    }
}

TEST(InterruptibleIoDev, WritingToAPipeWithoutReaderReportsThePipeError) {
    // Writing to a pipe without a reader raises SIGPIPE, whose default action would end the test
    // process.
    IgnoreSigpipe quiet;
    PipeEnds ends = MakePipe();
    ends.read.Reset();
    CInterruptibleIoDev writer(ends.write.Release());
    const unsigned char byte = 'x';
    // Linux reports POLLERR for the write end of a pipe without reader.
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { writer.Write(&byte, 1); }),
              "Failed to call poll for pipe descriptor.");
}

TEST(InterruptibleIoDev, SwitchesToNonBlockingAndKeepsOtherFlags) {
    // O_APPEND stands for the flags that must survive. The second value is already non-blocking
    // and must remain so.
    for (const int initial : {O_APPEND, O_APPEND | O_NONBLOCK}) {
        PipeEnds ends = MakePipe();
        const int fd = ends.write.Get();
        ASSERT_EQ(fcntl(fd, F_SETFL, initial), 0);
        CInterruptibleIoDev dev(ends.write.Release());
        const int flags = fcntl(fd, F_GETFL);
        EXPECT_TRUE(flags & O_NONBLOCK) << initial;
        EXPECT_TRUE(flags & O_APPEND) << initial;
    }
}

TEST(InterruptibleIoDev, OwnsItsDescriptorAndClosesItOnce) {
    // Taken before the pipe exists, so the comparison at the end shows that neither end has
    // leaked.
    const std::set<int> before = OpenFds();
    PipeEnds ends = MakePipe();
    const int fd = ends.read.Get();
    {
        CInterruptibleIoDev dev(ends.read.Release());
        EXPECT_EQ(OpenFds().count(fd), 1u);
    }
    EXPECT_EQ(OpenFds().count(fd), 0u);
    ends.write.Reset();
    EXPECT_EQ(OpenFds(), before);
}

TEST(InterruptibleIoDev, ConstructorOnAClosedDescriptorThrows) {
    try {
        // The number is obtained right in the argument, leaving no time for another descriptor to
        // take it.
        CInterruptibleIoDev dev(UnusedFdNumber());
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EBADF, std::generic_category()));
        EXPECT_EQ(std::string(e.what()), "Failed to set blocking options for socket: " +
                                             std::generic_category().message(EBADF));
    }
}

TEST(InterruptibleIoDev, HandleErrorTellsPipesFromSocketsAndBadDescriptors) {
    PipeEnds ends = MakePipe();
    // HandleError is called directly, without a failed poll. On Linux getsockopt fails with
    // ENOTSOCK for a pipe and EBADF for a closed number; the first must come out as the plain poll
    // message, the second as a system_error with its code.
    EXPECT_EQ(
        MessageOf<std::runtime_error>([&] { CInterruptibleIoDev::HandleError(ends.read.Get()); }),
        "Failed to call poll for pipe descriptor.");
    try {
        CInterruptibleIoDev::HandleError(UnusedFdNumber());
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EBADF, std::generic_category()));
        // rfind from position 0 tests for a prefix only, since the rest of the text comes from the
        // system.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to call getsockopt: ", 0), 0u) << e.what();
    }
}

// A connection refused on loopback leaves a pending socket error; the wait
// reports that error, not errno.
TEST(InterruptibleIoDev, PollErrorOnASocketCarriesItsPendingError) {
    UniqueFd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (target.Get() == -1) GTEST_SKIP() << "no IPv4 sockets here";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so bind picks a free one and getsockname writes it back into `address`
    // for the connect below.
    socklen_t length = sizeof address;
    // Bound but not listening: a connection to it is refused.
    if (::bind(target.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(target.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        GTEST_SKIP() << "no loopback here";
    // Non-blocking, so connect can return EINPROGRESS and leave the refusal pending on the socket
    // for the device to find.
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_NE(client.Get(), -1);
    const int rc = ::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(rc == -1 && (errno == EINPROGRESS || errno == ECONNREFUSED)) << errno;
    // A refusal returned by connect itself is already delivered, so the device would have no
    // pending error to report.
    if (errno == ECONNREFUSED) GTEST_SKIP() << "refused at once, nothing left pending";
    CInterruptibleIoDev dev(client.Release());
    try {
        dev.WaitForWrite();
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ECONNREFUSED, std::generic_category()));
        EXPECT_EQ(std::string(e.what()).rfind("Failed to polling socket: ", 0), 0u) << e.what();
    }
}

namespace {
// An empty handler is enough: a caught signal makes poll return EINTR, whereas an ignored one
// wouldn't disturb it.
void IgnoreSignal(int) {}
}  // namespace

// Signals that interrupt poll (timers, profilers) neither end the wait nor
// start a new slice: the wait goes on until the data comes, and the events
// are asked only once, before the first poll.
TEST(InterruptibleIoDev, InterruptedPollIsRetriedWithinItsSlice) {
    struct sigaction handler {
    }, old{};
    handler.sa_handler = IgnoreSignal;  // no SA_RESTART: poll sees EINTR
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &old), 0);
    PipeEnds ends = MakePipe();
    auto probe = std::make_shared<ProbeEvent>();
    CInterruptibleIoDev reader(ends.read.Release());
    reader.AddEvent(probe);
    // Taken here because pthread_self inside the peer would name the peer; the signals must reach
    // the thread that sits in poll.
    const pthread_t self = pthread_self();
    const int writeFd = ends.write.Get();
    Peer peer([&] {
        // Knocking starts only after the events have been asked, so a second round of checks
        // caused by a signal would raise the count above 1.
        probe->WaitForChecks(1);
        // Twenty knocks 5 ms apart take about 100 ms, well within one 5-second slice, so a slice
        // running out can't explain an extra check.
        for (int knock = 0; knock < 20; ++knock) {
            pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // paces the knocks
        }
        WriteAll(writeFd, "x");
    });
    reader.WaitForRead();
    peer.Join();
    EXPECT_EQ(probe->Checks(), 1);
    // Restored only after the join, when no more knocks can be sent; the default action of SIGUSR1
    // would end the process.
    sigaction(SIGUSR1, &old, nullptr);
}
