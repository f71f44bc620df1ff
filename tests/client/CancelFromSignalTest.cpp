// Cancel called from a signal handler that interrupts the very thread inside
// Invoke, against the test server executable. A Cancel that took a lock
// would deadlock on the lock the interrupted call holds; a watchdog turns
// such a hang into a failure instead of a stuck test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ClientTestSupport.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/CallScope.h"
#include "ostrim/CancelException.h"
#include "ostrim/CancelToken.h"

namespace {

using ostrim::io::event::CCancelException;
using ostrim_test::Request;
using ostrim_test::Start;
using namespace std::chrono_literals;

// What the handler cancels; plain atomics, so the handler reads them safely.
std::atomic<ostrim::StreamedXmlInvokerImpl*> gInvoker{nullptr};
std::atomic<ostrim::CCancelToken*> gToken{nullptr};

static_assert(std::atomic<ostrim::StreamedXmlInvokerImpl*>::is_always_lock_free);
static_assert(std::atomic<ostrim::CCancelToken*>::is_always_lock_free);

extern "C" void CancelFromHandler(int) {
    if (auto* invoker = gInvoker.load()) invoker->Cancel();
    if (auto* token = gToken.load()) token->Cancel();
}

void SetAlarmMask(int how) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(how, &alarm, nullptr);
}

// Ends the process with a message if `body` has not returned by `limit`.
void WithWatchdog(std::chrono::seconds limit, const std::function<void()>& body) {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!finished.wait_for(guard, limit, [&] { return done; })) {
            std::fprintf(stderr, "The calling thread hung with Cancel in a signal handler\n");
            std::_Exit(1);
        }
    });
    body();
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
}

// SIGALRM every millisecond, delivered to the calling thread alone: every
// other thread (the server's stderr drain, the watchdog) starts with it
// blocked.
class AlarmEveryMillisecond {
public:
    AlarmEveryMillisecond() {
        struct sigaction action {};
        action.sa_handler = CancelFromHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &action, &previous_);
        SetAlarmMask(SIG_UNBLOCK);
        const itimerval every{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~AlarmEveryMillisecond() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        SetAlarmMask(SIG_BLOCK);
        sigaction(SIGALRM, &previous_, nullptr);
    }
    AlarmEveryMillisecond(const AlarmEveryMillisecond&) = delete;
    AlarmEveryMillisecond& operator=(const AlarmEveryMillisecond&) = delete;

private:
    struct sigaction previous_ {};
};

ostrim::DataPtr TagRequest(CApiClientInvoker& invoker, const std::string& tag, int delayMs) {
    return Request(invoker, invoker.GetRootHandle(), "tag",
                   {{"tag", tag}, {"delay_ms", std::to_string(delayMs)}});
}

// Each case cancels through another route: the invoker's Cancel, or the
// token of a call scope around each call.
TEST(CancelFromSignal, AHandlerCancellingEveryMillisecondNeverHangsTheCallingThread) {
    for (const bool viaToken : {false, true}) {
        SCOPED_TRACE(viaToken ? "token" : "invoker");
        SetAlarmMask(SIG_BLOCK);
        auto invoker = Start({"serve"});
        int answered = 0, cancelled = 0;
        WithWatchdog(30s, [&] {
            if (!viaToken) gInvoker = invoker.get();
            const AlarmEveryMillisecond alarm;
            // Long enough for thousands of calls and signals: a lock taken
            // by Cancel meets the interrupted call holding it within that.
            const auto end = std::chrono::steady_clock::now() + 2s;
            for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
                const std::string tag = std::to_string(i);
                auto token = std::make_shared<ostrim::CCancelToken>();
                try {
                    if (viaToken) {
                        const ostrim::CCallScope scope(std::chrono::milliseconds::max(), token);
                        gToken = token.get();
                        auto response = invoker->Invoke(TagRequest(*invoker, tag, 0));
                        gToken = nullptr;
                        answered += response->GetAttr("tag") == "reply to " + tag;
                    } else {
                        auto response = invoker->Invoke(TagRequest(*invoker, tag, 0));
                        answered += response->GetAttr("tag") == "reply to " + tag;
                    }
                } catch (const CCancelException&) {
                    gToken = nullptr;
                    ++cancelled;
                }
            }
        });
        gInvoker = nullptr;
        EXPECT_GT(cancelled, 0) << "no signal reached a call";
        EXPECT_FALSE(invoker->IsBroken());
        EXPECT_EQ(invoker->Invoke(TagRequest(*invoker, "last", 0))->GetAttr("tag"),
                  "reply to last");
        SetAlarmMask(SIG_UNBLOCK);
        ::testing::Test::RecordProperty(viaToken ? "token_answered" : "answered", answered);
    }
}

}  // namespace
