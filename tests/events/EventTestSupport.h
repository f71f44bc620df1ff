// Helpers for the event, device and stream tests: descriptor owners, an event
// that reports when it is asked, and a deadline on a hand-driven clock.
#ifndef OSTRIM_TESTS_EVENTTESTSUPPORT_H
#define OSTRIM_TESTS_EVENTTESTSUPPORT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <vector>
#include "MessageOf.h"
#include "SignalDisposition.h"

#include "ostrim/Event.h"
#include "ostrim/TimeoutEvent.h"

namespace ostrim_test {

// Owns one descriptor; Release gives it away.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset();

private:
    int fd_;
};

struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

// pipe2 with O_CLOEXEC; fails the test on error.
PipeEnds MakePipe();
// A descriptor number that is not open at the moment of the call.
int UnusedFdNumber();
// Reads exactly `count` bytes (blocking) or fewer at end of stream.
std::string ReadAll(int fd, std::size_t count);
void WriteAll(int fd, const std::string& bytes);
// The 4-byte host-order length followed by the body.
std::string Frame(const std::string& body);
std::string Header(std::uint32_t length);

// Never set; counts the times it is asked and appends its name to a shared
// log, so tests can see the order of checks and wait until a device has
// entered its n-th wait.
class ProbeEvent : public ostrim::io::event::IEvent {
public:
    explicit ProbeEvent(std::string name = "probe",
                        std::shared_ptr<std::vector<std::string>> log = nullptr)
        : name_(std::move(name)), log_(std::move(log)) {}
    bool IsSet() const override { return false; }
    void Check() const override;
    int Checks() const;
    void WaitForChecks(int count) const;

private:
    std::string name_;
    std::shared_ptr<std::vector<std::string>> log_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    mutable int checks_ = 0;
};

// A CTimeoutEvent whose clock the test moves. Starts at second 1000, already
// reset against it.
class FakeClockTimeoutEvent : public ostrim::io::event::CTimeoutEvent {
public:
    explicit FakeClockTimeoutEvent(std::chrono::seconds timeout) : CTimeoutEvent(timeout) {
        Reset();
    }
    void SetNow(std::int64_t now) { now_ = now; }

protected:
    std::int64_t Now() const override { return now_; }

private:
    std::atomic<std::int64_t> now_{1000};
};

// Runs `body` on its own thread and joins it on destruction.
class Peer {
public:
    explicit Peer(std::function<void()> body) : thread_(std::move(body)) {}
    ~Peer() { Join(); }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

}  // namespace ostrim_test

#endif
