/*
 * Moves and closes owned descriptors, does the peer's side of pipe traffic, builds length-prefixed
 * frames and counts the checks a probe receives. The probe's counter is guarded by its mutex, and
 * each Check wakes threads blocked in WaitForChecks.
 */
#include "EventTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace ostrim_test {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test, a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        Reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UniqueFd::Reset() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
}

PipeEnds MakePipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int UnusedFdNumber() {
    // dup yields a number that was free, and closing it frees it again. Use the result at once:
    // the next descriptor opened may get the same number.
    const int fd = ::dup(0);
    EXPECT_NE(fd, -1);
    ::close(fd);
    return fd;
}

std::string ReadAll(int fd, std::size_t count) {
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < count) {
        const std::size_t want = std::min(sizeof buffer, count - bytes.size());
        const ssize_t got = ::read(fd, buffer, want);
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    // write may accept only part of the bytes, so the loop goes on from `done`.
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) return;
        done += static_cast<std::size_t>(put);
    }
}

std::string Header(std::uint32_t length) {
    return std::string(reinterpret_cast<const char*>(&length), sizeof length);
}

std::string Frame(const std::string& body) {
    return Header(static_cast<std::uint32_t>(body.size())) + body;
}

void ProbeEvent::Check() const {
    std::lock_guard<std::mutex> guard(lock_);
    ++checks_;
    if (log_) log_->push_back(name_);
    changed_.notify_all();
}

int ProbeEvent::Checks() const {
    std::lock_guard<std::mutex> guard(lock_);
    return checks_;
}

void ProbeEvent::WaitForChecks(int count) const {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate is tested before sleeping, so checks made before this call count too and no
    // wake-up is missed.
    changed_.wait(guard, [&] { return checks_ >= count; });
}

}  // namespace ostrim_test
