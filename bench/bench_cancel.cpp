// How promptly a wait ends, over a real pipe whose peer stays silent:
//   CancelLatency     - from CCancelEvent::Set on another thread to the
//                       CCancelException leaving the waiting Read
//   DeadlineOvershoot - how far past a 20 ms deadline the Read ends
//   SliceOwnLimit     - for comparison, a 1 s whole-second limit, noticed
//                       at the end of the 5-second poll slice (run once)
// Each iteration's time is measured by hand and reported as the result.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ostrim/CancelEvent.h"
#include "ostrim/InterruptibleIoDev.h"
#include "ostrim/TimeoutEvent.h"

namespace {

using Clock = std::chrono::steady_clock;

// A silent pipe: the device reads one end, the other end stays open.
struct SilentPipe {
    SilentPipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        reader = std::make_unique<ostrim::CInterruptibleIoDev>(fds[0]);
    }
    ~SilentPipe() { ::close(fds[1]); }
    int fds[2];
    std::unique_ptr<ostrim::CInterruptibleIoDev> reader;
};

// Tells the setter thread that the reader is about to wait.
class Probe : public ostrim::io::event::IEvent {
public:
    bool IsSet() const override { return false; }
    void Check() const override {
        std::lock_guard<std::mutex> guard(lock_);
        ++checks_;
        changed_.notify_all();
    }
    void WaitFor(int count) const {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return checks_ >= count; });
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    mutable int checks_ = 0;
};

void BM_CancelLatency(benchmark::State& state) {
    SilentPipe pipe;
    auto cancel = std::make_shared<ostrim::io::event::CCancelEvent>(
        state.range(0) ? ostrim::io::event::CCancelEvent::WakeUp::Pipe
                       : ostrim::io::event::CCancelEvent::WakeUp::Auto);
    auto probe = std::make_shared<Probe>();
    pipe.reader->AddEvent(probe);
    pipe.reader->SetCancelEvent(cancel);
    int round = 0;
    for (auto _ : state) {
        ++round;
        Clock::time_point setAt;
        std::thread setter([&] {
            probe->WaitFor(round);
            // Give the reader time to enter poll, so the wake-up is measured.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            setAt = Clock::now();
            cancel->Set();
        });
        unsigned char byte = 0;
        try {
            pipe.reader->Read(&byte, 1);
        } catch (const ostrim::io::event::CCancelException&) {
        }
        const auto endedAt = Clock::now();
        setter.join();
        state.SetIterationTime(std::chrono::duration<double>(endedAt - setAt).count());
        cancel->Clear();
    }
}
BENCHMARK(BM_CancelLatency)->ArgName("pipe")->Arg(0)->Arg(1)->UseManualTime()->Iterations(200);

void BM_DeadlineOvershoot(benchmark::State& state) {
    SilentPipe pipe;
    const auto wait = std::chrono::milliseconds(20);
    for (auto _ : state) {
        const auto deadline = Clock::now() + wait;
        pipe.reader->SetDeadline(deadline);
        unsigned char byte = 0;
        try {
            pipe.reader->Read(&byte, 1);
        } catch (const ostrim::io::event::CTimeoutException&) {
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - deadline).count());
    }
}
BENCHMARK(BM_DeadlineOvershoot)->UseManualTime()->Iterations(100);

void BM_SliceOwnLimit(benchmark::State& state) {
    SilentPipe pipe;
    pipe.reader->AddEvent(
        std::make_shared<ostrim::io::event::CTimeoutEvent>(std::chrono::seconds(1)));
    for (auto _ : state) {
        const auto start = Clock::now();
        unsigned char byte = 0;
        try {
            pipe.reader->Read(&byte, 1);
        } catch (const ostrim::io::event::CTimeoutException&) {
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_SliceOwnLimit)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
