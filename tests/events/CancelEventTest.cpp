// The cancel event, its wake-up descriptor in a device's poll, and a
// device's deadline on the steady clock.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "EventTestSupport.h"
#include "FdCount.h"
#include "ostrim/CancelEvent.h"
#include "ostrim/CancelToken.h"
#include "ostrim/InterruptibleIoDev.h"

using ostrim::CInterruptibleIoDev;
using ostrim::io::event::CCancelEvent;
using ostrim::io::event::CCancelException;
using ostrim::io::event::CTimeoutException;
using namespace ostrim_test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Well under the 5-second slice: a wait that ends within it was ended by
// the wake-up descriptor or the deadline, not by the slice.
constexpr auto kPrompt = 2s;

bool Readable(int fd) {
    pollfd record{fd, POLLIN, 0};
    return ::poll(&record, 1, 0) == 1 && (record.revents & POLLIN);
}

// Puts two threads on two different cores of those the test may use, so
// that they run at the same moments however the scheduler would group
// them; with one core they share it.
void SeparateCores(std::thread& first, std::thread& second) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // No fatal failures: the caller still has to join the threads.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        ADD_FAILURE() << "sched_getaffinity: " << errno;
        return;
    }
    std::thread* const threads[] = {&first, &second};
    int placed = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && placed < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        EXPECT_EQ(::pthread_setaffinity_np(threads[placed]->native_handle(), sizeof one, &one), 0);
        ++placed;
    }
}

class CancelEventKind : public ::testing::TestWithParam<CCancelEvent::WakeUp> {};

TEST_P(CancelEventKind, DescriptorIsReadableExactlyWhileSet) {
    CCancelEvent event(GetParam());
    EXPECT_FALSE(event.IsSet());
    EXPECT_NO_THROW(event.Check());
    EXPECT_FALSE(Readable(event.GetWakeFd()));
    for (int round = 0; round < 2; ++round) {
        event.Set();
        event.Set();  // repeating changes nothing
        EXPECT_TRUE(event.IsSet());
        EXPECT_TRUE(Readable(event.GetWakeFd()));
        EXPECT_EQ(MessageOf<CCancelException>([&] { event.Check(); }), "Call cancelled.");
        event.Clear();
        event.Clear();
        EXPECT_FALSE(event.IsSet());
        EXPECT_FALSE(Readable(event.GetWakeFd()));
        EXPECT_NO_THROW(event.Check());
    }
}

TEST_P(CancelEventKind, OwnsItsDescriptorsAndClosesThem) {
    const auto before = OpenFds();
    {
        CCancelEvent event(GetParam());
        EXPECT_EQ(fcntl(event.GetWakeFd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_GT(OpenFds().size(), before.size());
    }
    EXPECT_EQ(OpenFds(), before);
}

// A read blocked on a silent peer ends within milliseconds of a Set from
// another thread, not at the end of its slice; the next one, once cleared,
// transfers as usual.
TEST_P(CancelEventKind, SetFromAnotherThreadEndsAWaitingRead) {
    PipeEnds ends = MakePipe();
    auto cancel = std::make_shared<CCancelEvent>(GetParam());
    auto probe = std::make_shared<ProbeEvent>();
    CInterruptibleIoDev reader(ends.read.Release());
    reader.AddEvent(probe);
    reader.SetCancelEvent(cancel);
    Peer canceller([&] {
        probe->WaitForChecks(1);
        cancel->Set();
    });
    unsigned char byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(MessageOf<CCancelException>([&] { reader.Read(&byte, 1); }), "Call cancelled.");
    EXPECT_LT(Clock::now() - start, kPrompt);
    canceller.Join();
    cancel->Clear();
    WriteAll(ends.write.Get(), "x");
    EXPECT_EQ(reader.Read(&byte, 1), 1u);
    EXPECT_EQ(byte, 'x');
}

// Set and Clear take no lock, so they may overlap: whatever the order, once
// they have stopped the descriptor is readable whenever the event is set,
// and a Settle leaves it readable exactly while set. Each round starts one
// Set and one Clear at the same moment on a set event. The two racers run
// on two cores of their own, and a wait spins briefly and then yields, so
// that they meet however few cores there are and however many other tests
// share them; the rounds stop after two seconds, so that a crowded machine
// runs fewer of them rather than running out of time.
TEST_P(CancelEventKind, OverlappingSetAndClearNeverHideASetEvent) {
    CCancelEvent event(GetParam());
    constexpr int kRounds = 200000;
    const auto stop = Clock::now() + 2s;
    std::atomic<int> round{0}, finished{0};
    std::atomic<bool> over{false};
    const auto waitUntil = [](auto done) {
        for (int spin = 0; !done(); ++spin)
            if (spin >= 1000) std::this_thread::yield();
    };
    const auto racer = [&](bool set) {
        for (int r = 1;; ++r) {
            waitUntil([&] { return round.load() >= r || over.load(); });
            if (over.load()) return;
            if (set)
                event.Set();
            else
                event.Clear();
            ++finished;
        }
    };
    std::thread setter(racer, true), clearer(racer, false);
    SeparateCores(setter, clearer);
    int rounds = 0, hidden = 0, stray = 0;
    while (rounds < kRounds && Clock::now() < stop) {
        ++rounds;
        event.Set();
        round = rounds;
        waitUntil([&] { return finished.load() >= 2 * rounds; });
        if (event.IsSet() && !Readable(event.GetWakeFd())) ++hidden;
        if (!event.IsSet() && Readable(event.GetWakeFd())) ++stray;
        event.Settle();
        if (Readable(event.GetWakeFd()) != event.IsSet()) ++hidden;
    }
    over = true;
    setter.join();
    clearer.join();
    EXPECT_EQ(hidden, 0) << "in " << rounds << " rounds";
    ::testing::Test::RecordProperty("rounds", rounds);
    ::testing::Test::RecordProperty("stray_wakeups", stray);
}

// A Set from a signal handler that interrupted a Clear on the same thread
// completes (nothing waits for the interrupted Clear) and keeps errno.
TEST_P(CancelEventKind, SetKeepsErrno) {
    CCancelEvent event(GetParam());
    errno = EDOM;
    event.Set();
    EXPECT_EQ(errno, EDOM);
    event.Clear();
}

INSTANTIATE_TEST_SUITE_P(Kinds, CancelEventKind,
                         ::testing::Values(CCancelEvent::WakeUp::Auto, CCancelEvent::WakeUp::Pipe),
                         [](const ::testing::TestParamInfo<CCancelEvent::WakeUp>& info) {
                             return info.param == CCancelEvent::WakeUp::Auto ? "Auto" : "Pipe";
                         });

// The default wake-up descriptor is an eventfd on Linux and a pipe in the
// portable build, which must really take the fallback.
TEST(CancelEvent, TheDefaultKindIsAPipeExactlyInThePortableBuild) {
    ostrim::io::event::CCancelEvent event;
    struct stat info {};
    ASSERT_EQ(::fstat(event.GetWakeFd(), &info), 0);
#ifdef OSTRIM_PORTABLE
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
#else
    EXPECT_FALSE(S_ISFIFO(info.st_mode));
#endif
}

TEST(CancelEvent, CancelExceptionIsATimeoutException) {
    CCancelEvent event;
    event.Set();
    EXPECT_EQ(MessageOf<CTimeoutException>([&] { event.Check(); }), "Call cancelled.");
}

// A call scope's tokens sit in the device's poll: a Cancel from another
// thread ends a waiting read at once, whichever token it is; without them
// the device transfers as usual.
TEST(InterruptibleIoDevTokens, ACancelledTokenEndsAWaitingRead) {
    for (const std::size_t which : {0u, 1u}) {
        SCOPED_TRACE(which);
        PipeEnds ends = MakePipe();
        CInterruptibleIoDev reader(ends.read.Release());
        reader.SetCancelEvent(std::make_shared<CCancelEvent>());
        const std::vector<std::shared_ptr<ostrim::CCancelToken>> tokens{
            std::make_shared<ostrim::CCancelToken>(), std::make_shared<ostrim::CCancelToken>()};
        reader.SetCancelTokens(&tokens);
        auto probe = std::make_shared<ProbeEvent>();
        reader.AddEvent(probe);
        Peer canceller([&] {
            probe->WaitForChecks(1);
            tokens[which]->Cancel();
        });
        unsigned char byte = 0;
        const auto start = Clock::now();
        EXPECT_EQ(MessageOf<CCancelException>([&] { reader.Read(&byte, 1); }), "Call cancelled.");
        EXPECT_LT(Clock::now() - start, kPrompt);
        canceller.Join();
        reader.SetCancelTokens(nullptr);
        WriteAll(ends.write.Get(), "z");
        EXPECT_EQ(reader.Read(&byte, 1), 1u);
    }
}

// Makes the event's descriptor readable without setting the event: the
// state a Set that overlapped a Clear leaves. An eventfd is its own write
// end; a pipe's write end (the portable build's) is found by its inode.
void WriteStrayWakeUp(const CCancelEvent& event) {
    const int readFd = event.GetWakeFd();
    struct stat wake {};
    ASSERT_EQ(::fstat(readFd, &wake), 0);
    if (!S_ISFIFO(wake.st_mode)) {
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(readFd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        return;
    }
    for (const int fd : ostrim_test::OpenFds()) {
        struct stat other {};
        if (fd == readFd || ::fstat(fd, &other) != 0) continue;
        if (other.st_ino != wake.st_ino || other.st_dev != wake.st_dev) continue;
        if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY) continue;
        ASSERT_EQ(::write(fd, "w", 1), 1);
        return;
    }
    FAIL() << "no write end found for the wake-up pipe";
}

// A wake-up left behind by a Set that overlapped a Clear (descriptor
// readable, event unset) ends no wait and is not left to make polls spin:
// the device settles it and goes on waiting for its data.
TEST(InterruptibleIoDevTokens, AStrayWakeUpIsSettledAndTheWaitGoesOn) {
    PipeEnds ends = MakePipe();
    auto cancel = std::make_shared<CCancelEvent>(CCancelEvent::WakeUp::Auto);
    CInterruptibleIoDev reader(ends.read.Release());
    reader.SetCancelEvent(cancel);
    auto probe = std::make_shared<ProbeEvent>();
    reader.AddEvent(probe);
    Peer writer([&] {
        probe->WaitForChecks(1);
        WriteStrayWakeUp(*cancel);
        // Without the stray wake-up the data still ends the wait.
        if (!::testing::Test::HasFatalFailure()) probe->WaitForChecks(2);  // woke, asked again
        WriteAll(ends.write.Get(), "d");
    });
    unsigned char byte = 0;
    EXPECT_EQ(reader.Read(&byte, 1), 1u);
    EXPECT_EQ(byte, 'd');
    writer.Join();
    EXPECT_FALSE(Readable(cancel->GetWakeFd()));
    EXPECT_FALSE(cancel->IsSet());
}

// A wait on a silent peer ends at the deadline, neither before it nor at
// the end of the slice.
TEST(InterruptibleIoDevDeadline, ASilentPeerEndsTheWaitAtTheDeadline) {
    PipeEnds ends = MakePipe();
    CInterruptibleIoDev reader(ends.read.Release());
    const auto start = Clock::now();
    reader.SetDeadline(start + 200ms);
    unsigned char byte = 0;
    EXPECT_EQ(MessageOf<CTimeoutException>([&] { reader.Read(&byte, 1); }), "Timeout exceeded.");
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_LT(Clock::now() - start, kPrompt);
    reader.SetDeadline(std::nullopt);
    WriteAll(ends.write.Get(), "y");
    EXPECT_EQ(reader.Read(&byte, 1), 1u);
}

// A passed deadline stops a transfer before its first system call, in
// both directions, even when the descriptor is ready.
TEST(InterruptibleIoDevDeadline, APassedDeadlineTransfersNothing) {
    PipeEnds ends = MakePipe();
    const int readFd = ends.read.Get();
    WriteAll(ends.write.Get(), "ready");
    CInterruptibleIoDev reader(ends.read.Release());
    CInterruptibleIoDev writer(ends.write.Release());
    reader.SetDeadline(Clock::now());
    writer.SetDeadline(Clock::now() - 1ms);
    unsigned char buffer[5] = {};
    EXPECT_THROW(reader.Read(buffer, sizeof buffer), CTimeoutException);
    EXPECT_THROW(writer.Write(buffer, sizeof buffer), CTimeoutException);
    EXPECT_THROW(reader.Wait(POLLIN), CTimeoutException);
    reader.SetDeadline(std::nullopt);
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), 5u);
    EXPECT_FALSE(Readable(readFd));  // the writer added nothing
}

// One step moves what one system call moves, so a caller can record how
// far a transfer got before a later step throws.
TEST(InterruptibleIoDev, ReadSomeReturnsAfterTheFirstBytes) {
    PipeEnds ends = MakePipe();
    CInterruptibleIoDev reader(ends.read.Release());
    CInterruptibleIoDev writer(ends.write.Release());
    const unsigned char text[] = {'a', 'b', 'c'};
    EXPECT_EQ(writer.WriteSome(text, sizeof text), 3u);
    unsigned char buffer[10] = {};
    EXPECT_EQ(reader.ReadSome(buffer, sizeof buffer), 3u);
    EXPECT_EQ(reader.ReadSome(buffer, 0), 0u);
}

}  // namespace
