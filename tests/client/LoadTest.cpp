// Long runs against real server processes: many threads over many invokers,
// and invokers started and destroyed in a tight loop while some servers
// crash at start. Nothing may be lost, mixed up or left behind.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "FdCount.h"
#include "ostrim/ApiClientInvoker.h"

namespace {

using ostrim_test::Call;
using ostrim_test::Start;

// Resident memory of this process, in bytes.
long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Bytes the allocator has handed out and not got back, over all arenas and
// mapped blocks. Unlike resident memory it does not move with how the arenas
// of 64 threads happen to fragment, so a leak shows in it alone.
long HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
}

// Holds every thread at one point until all have reached it, so that one
// of them can measure while no call is under way.
class Barrier {
public:
    explicit Barrier(int count) : waiting_(count) {}
    // Runs `last` on the thread that arrives last, before releasing all.
    template <class F>
    void Arrive(F&& last) {
        std::unique_lock<std::mutex> guard(lock_);
        if (--waiting_ == 0) {
            last();
            open_.notify_all();
            return;
        }
        open_.wait(guard, [this] { return waiting_ == 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable open_;
    int waiting_;
};

// Remembers the first failure of any thread.
class FirstFailure {
public:
    void Record(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock_);
        if (first_.empty()) first_ = what;
    }
    std::string Get() {
        std::lock_guard<std::mutex> guard(lock_);
        return first_;
    }

private:
    std::mutex lock_;
    std::string first_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kServers = 32;
constexpr int kThreads = 64;
// A sanitizer looks for races and misused memory, which the first calls of
// 64 threads already show, and makes each call far dearer (the full run
// takes over four minutes of processor time under the thread sanitizer,
// two on a two-core machine), so under one every thread makes a tenth of
// the calls.
constexpr int kCalls = kSanitized ? 200 : 2000;
constexpr long kTotal = long{kThreads} * kCalls;
constexpr std::size_t kBig = 1u << 20;
// Heap in use after the run may exceed heap in use after the first tenth of
// the calls, both measured with no call under way, by this much. The first
// tenth carries several 1 MiB messages per invoker, so each invoker's kept
// buffer already exists; what grows after it is what the calls leave behind:
// a leak of 40 bytes a call would pass the margin. Only growth counts. Under
// the sanitizers the heap is their allocator's, so there it is not measured.
constexpr long kMargin = 4l << 20;
constexpr bool kMemoryIsOurs = !kSanitized;

// Every thread's 1 MiB calls: one in 20 in the first tenth, then one in 500.
bool IsBig(int call) { return call < kCalls / 10 ? call % 20 == 7 : call % 500 == 7; }

TEST(Load, SixtyFourThreadsOverThirtyTwoServersTwoThousandCallsEach) {
    ostrim_test::IgnoreSigpipe ignore;
    const std::set<int> fdsBefore = ostrim_test::OpenFds();
    std::vector<std::shared_ptr<CApiClientInvoker>> invokers;
    for (int i = 0; i < kServers; ++i)
        invokers.push_back(Start({"serve"}, std::chrono::seconds(30)));

    std::atomic<long> done{0};
    std::atomic<long> wrong{0};
    long residentAtTenth = 0, heapAtTenth = 0;
    Barrier tenth(kThreads);
    FirstFailure failure;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CApiClientInvoker& invoker = *invokers[t % kServers];
            bool arrived = false;
            try {
                for (int call = 0; call < kCalls; ++call) {
                    const std::string id = std::to_string(t) + "." + std::to_string(call);
                    const std::string value =
                        IsBig(call) ? std::string(kBig, static_cast<char>('a' + t % 26)) + id
                                    : "v" + id;
                    ostrim::DataPtr response =
                        Call(invoker, "echo", {{"id", id}, {"value", value}});
                    if (response->GetAttr("id") != id || response->GetAttr("value") != value)
                        ++wrong;
                    ++done;
                    if (call + 1 == kCalls / 10) {
                        arrived = true;
                        tenth.Arrive([&] {
                            residentAtTenth = ResidentBytes();
                            heapAtTenth = HeapInUse();
                        });
                    }
                }
            } catch (const std::exception& e) {
                failure.Record("thread " + std::to_string(t) + ": " + e.what());
                if (!arrived) tenth.Arrive([] {});  // never hold the others back
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long residentAfter = ResidentBytes();
    const long heapAfter = HeapInUse();
    std::printf(
        "load: %ld calls in %.1f s; resident %.1f MiB after 10%%, %.1f MiB after all; "
        "heap in use %.1f MiB after 10%%, %.1f MiB after all\n",
        done.load(), seconds, residentAtTenth / 1048576.0, residentAfter / 1048576.0,
        heapAtTenth / 1048576.0, heapAfter / 1048576.0);

    EXPECT_EQ(failure.Get(), "");
    EXPECT_EQ(done.load(), kTotal);
    EXPECT_EQ(wrong.load(), 0);
    if (kMemoryIsOurs) {
        EXPECT_LE(heapAfter - heapAtTenth, kMargin);
    }
    invokers.clear();
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
    EXPECT_EQ(ostrim_test::OpenFds(), fdsBefore);
}

// Every fifth server is killed before its handshake and every fifth exits
// without one; the others answer one call or none before they are stopped.
TEST(Churn, FourThreadsStartAndDestroyFiveHundredInvokersEach) {
    ostrim_test::IgnoreSigpipe ignore;
    const std::set<int> fdsBefore = ostrim_test::OpenFds();
    std::atomic<int> started{0}, refused{0};
    FirstFailure failure;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const char* mode = i % 5 == 0 ? "crash-start" : i % 5 == 1 ? "nothing" : "serve";
                try {
                    auto invoker = Start({mode}, std::chrono::seconds(30));
                    ++started;
                    if (i % 2 == 0 &&
                        Call(*invoker, "echo", {{"id", "1"}, {"value", "x"}})->GetAttr("id") != "1")
                        failure.Record("a wrong answer");
                } catch (const std::runtime_error& e) {
                    if (std::string(e.what()) == "Failed to read root handler" &&
                        std::string(mode) != "serve")
                        ++refused;
                    else
                        failure.Record("thread " + std::to_string(t) + ", " + mode + ": " +
                                       e.what());
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failure.Get(), "");
    EXPECT_EQ(started.load(), 4 * 300);
    EXPECT_EQ(refused.load(), 4 * 200);
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
    EXPECT_EQ(ostrim_test::OpenFds(), fdsBefore);
}

}  // namespace
