#include "io/ErrorDrain.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "ostrim/CancelEvent.h"

namespace ostrim {
namespace io {

namespace {

constexpr std::size_t kChunk = 65536;
// After Stop, what is already in the pipe is read, but no more than this many
// chunks: a grandchild that writes without end must not keep the drain alive.
constexpr int kChunksAfterStop = 64;
constexpr std::size_t kMebibyte = 1u << 20;

std::string LimitText(std::size_t limit) {
    if (limit % kMebibyte == 0) return std::to_string(limit / kMebibyte) + "Mb";
    return std::to_string(limit) + " bytes";
}

}  // namespace

class CErrorDrain::Core {
public:
    Core(CPipe&& errorPipe, int pid, std::size_t tailLimit, const LoggerPtr& logger,
         const std::string& where);
    void Run() noexcept;
    // Without a deadline, waits for the end of the stream.
    std::string TakeTail(std::optional<std::chrono::steady_clock::time_point> deadline);
    void Stop() noexcept { wake_.Set(); }
    void SetWhere(const std::string& where);

private:
    // false at the end of the stream or on a read error. With `all`, reads
    // until nothing is left (bounded), otherwise once.
    bool ReadAvailable(bool all);
    void Consume(const char* data, std::size_t size);
    void LogLine(const std::string& line);
    void Keep(const char* data, std::size_t size);
    std::string TakeLocked();

    CPipe pipe_;
    // Readable once Stop is asked: an eventfd, so the drain costs no second
    // pipe against the user's pipe memory.
    event::CCancelEvent wake_;
    const std::string pid_;
    std::mutex prefixLock_;
    std::string prefix_;  // guarded by prefixLock_
    const std::size_t tailLimit_;
    const std::size_t cutAt_;  // the size past which the kept output is cut back
    LoggerPtr logger_;
    std::vector<char> buffer_;  // drain thread only
    std::string partial_;       // drain thread only: a line not yet ended

    std::mutex lock_;
    std::condition_variable endedChanged_;
    bool ended_ = false;           // guarded by lock_
    std::string tail_;             // guarded by lock_
    bool overflowLogged_ = false;  // drain thread only
};

CErrorDrain::CErrorDrain(CPipe&& errorPipe, int pid, std::size_t tailLimit, const LoggerPtr& logger,
                         const std::string& where)
    : core_(std::make_shared<Core>(std::move(errorPipe), pid, tailLimit, logger, where)),
      thread_([core = core_] { core->Run(); }) {}

CErrorDrain::~CErrorDrain() {
    core_->Stop();
    // A logger on the drain's thread may let go of the last owner of the
    // process; the thread cannot join itself, and holds the core it needs.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void CErrorDrain::Stop() noexcept { core_->Stop(); }

void CErrorDrain::SetWhere(const std::string& where) { core_->SetWhere(where); }

std::string CErrorDrain::TakeTail() { return Take(std::nullopt); }

std::string CErrorDrain::TakeTail(std::chrono::steady_clock::time_point deadline) {
    return Take(deadline);
}

std::string CErrorDrain::Take(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // On the drain's own thread nothing would end the wait: what is kept so
    // far.
    if (thread_.get_id() == std::this_thread::get_id()) deadline = std::chrono::steady_clock::now();
    return core_->TakeTail(deadline);
}

CErrorDrain::Core::Core(CPipe&& errorPipe, int pid, std::size_t tailLimit, const LoggerPtr& logger,
                        const std::string& where)
    : pipe_(std::move(errorPipe)),
      pid_(std::to_string(pid)),
      tailLimit_(tailLimit),
      // Saturated: a limit near SIZE_MAX means "keep everything".
      cutAt_(tailLimit > (SIZE_MAX - kChunk) / 2 ? SIZE_MAX : 2 * tailLimit + kChunk),
      logger_(logger),
      buffer_(kChunk) {
    SetWhere(where);
    // Only this end's own open file changes; the child's end stays blocking.
    const int flags = ::fcntl(pipe_.GetReadFd(), F_GETFL);
    if (flags != -1) ::fcntl(pipe_.GetReadFd(), F_SETFL, flags | O_NONBLOCK);
}

std::string CErrorDrain::Core::TakeTail(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock<std::mutex> guard(lock_);
    const auto ended = [this] { return ended_; };
    if (deadline) {
        endedChanged_.wait_until(guard, *deadline, ended);
    } else {
        endedChanged_.wait(guard, ended);
    }
    return TakeLocked();
}

std::string CErrorDrain::Core::TakeLocked() {
    if (tail_.size() > tailLimit_) tail_.erase(0, tail_.size() - tailLimit_);
    return std::exchange(tail_, std::string());
}

void CErrorDrain::Core::Run() noexcept {
    pollfd records[2] = {{pipe_.GetReadFd(), POLLIN, 0}, {wake_.GetWakeFd(), POLLIN, 0}};
    for (;;) {
        records[0].revents = records[1].revents = 0;
        if (::poll(records, 2, -1) == -1) {
            if (errno == EINTR) continue;
            break;
        }
        if (records[1].revents != 0) {
            ReadAvailable(true);
            break;
        }
        if (records[0].revents != 0 && !ReadAvailable(false)) break;
    }
    if (!partial_.empty()) LogLine(std::exchange(partial_, std::string()));
    {
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = true;
    }
    endedChanged_.notify_all();
}

bool CErrorDrain::Core::ReadAvailable(bool all) {
    for (int chunks = 0; chunks < (all ? kChunksAfterStop : 1);) {
        const ssize_t count = ::read(pipe_.GetReadFd(), buffer_.data(), buffer_.size());
        if (count > 0) {
            Consume(buffer_.data(), static_cast<std::size_t>(count));
            ++chunks;
        } else if (count == -1 && errno == EINTR) {
            continue;
        } else if (count == -1 && errno == EAGAIN) {
            return true;
        } else {
            return false;
        }
    }
    return true;
}

void CErrorDrain::Core::Consume(const char* data, std::size_t size) {
    Keep(data, size);
    const char* const end = data + size;
    while (data < end) {
        const void* found = std::memchr(data, '\n', static_cast<std::size_t>(end - data));
        const char* newline = found ? static_cast<const char*>(found) : end;
        partial_.append(data, newline);
        while (partial_.size() > kMaxLine) {
            LogLine(partial_.substr(0, kMaxLine));
            partial_.erase(0, kMaxLine);
        }
        if (newline == end) break;
        LogLine(std::exchange(partial_, std::string()));
        data = newline + 1;
    }
}

void CErrorDrain::Core::SetWhere(const std::string& where) {
    std::string prefix = "[server " + (where.empty() ? std::string() : where + " ") + pid_ + "] ";
    std::lock_guard<std::mutex> guard(prefixLock_);
    prefix_ = std::move(prefix);
}

void CErrorDrain::Core::LogLine(const std::string& line) {
    try {
        std::string text;
        {
            std::lock_guard<std::mutex> guard(prefixLock_);
            text = prefix_;
        }
        logger_->Info(text + line);
    } catch (...) {
        // A logger that fails must not end the drain: the child would block.
    }
}

void CErrorDrain::Core::Keep(const char* data, std::size_t size) {
    bool overflow = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        tail_.append(data, size);
        overflow = tail_.size() > tailLimit_;
        // Cut back only now and then, so that keeping stays cheap per chunk.
        if (tail_.size() > cutAt_) tail_.erase(0, tail_.size() - tailLimit_);
    }
    if (overflow && !overflowLogged_) {
        overflowLogged_ = true;
        try {
            logger_->Info("Error message buffer (" + LimitText(tailLimit_) + ") ran out of space.");
        } catch (...) {
        }
    }
}

}  // namespace io
}  // namespace ostrim
