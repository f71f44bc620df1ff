// Reads a child's standard error for the child's whole life on a thread of
// its own, so that a chatty child never blocks on a full pipe, whatever its
// parent is doing (calling, idle, destroying). Every line goes to the logger
// as it arrives; the most recent output is kept for error reports.
// The drain owns the read end of the error pipe and a wake-up descriptor. Its
// thread ends at the end of the stream or when Stop asks it to; destruction
// stops and joins it and never waits for the stream to end, so a grandchild
// that keeps the write end open cannot hold it up.
// TakeTail and Stop may be called from any thread; the logger is called from
// the drain's thread.
#ifndef OSTRIM_SRC_IO_ERRORDRAIN_H
#define OSTRIM_SRC_IO_ERRORDRAIN_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ostrim/ILogger.h"
#include "ostrim/Pipe.h"

namespace ostrim {
namespace io {

class CErrorDrain {
public:
    // Longer lines are handed to the logger in pieces of this size.
    static constexpr std::size_t kMaxLine = 16384;

    // Takes over the read end of `errorPipe`. Lines are logged at Info level
    // as "[server <pid>] " + the line, or "[server <where> <pid>] " when
    // `where` (the host the server runs on) is not empty. At most
    // `tailLimit` bytes, the most recent ones, are kept; the first time more
    // arrive, "Error message buffer (<limit>) ran out of space." is logged
    // once.
    CErrorDrain(CPipe&& errorPipe, int pid, std::size_t tailLimit, const LoggerPtr& logger,
                const std::string& where = std::string());
    // Stops the thread and joins it; on the drain's own thread (a logger
    // that let go of the last owner) it leaves the thread to end on its own.
    ~CErrorDrain();
    CErrorDrain(const CErrorDrain&) = delete;
    CErrorDrain& operator=(const CErrorDrain&) = delete;

    // Waits until the stream has ended (or the drain was stopped), then hands
    // over the output kept since the last call. On the drain's own thread
    // (from the logger) neither waits.
    std::string TakeTail();
    // The same, waiting no later than `deadline`; then hands over what is
    // kept so far.
    std::string TakeTail(std::chrono::steady_clock::time_point deadline);
    // Asks the thread to read what is already in the pipe and end.
    void Stop() noexcept;
    // Lines logged from now on name `where` (empty: no host).
    void SetWhere(const std::string& where);

private:
    // What the thread works on, shared with it, so that a thread left to
    // end on its own never touches a drain that is gone.
    class Core;

    std::string Take(std::optional<std::chrono::steady_clock::time_point> deadline);

    std::shared_ptr<Core> core_;
    std::thread thread_;  // last: starts once the rest is built
};

}  // namespace io
}  // namespace ostrim

#endif
