// A child process whose standard input, output and error are pipes held by
// this object. CProcess owns the child: Wait reaps it, and the destructor of
// an object whose child was not reaped kills it with SIGKILL (if it still
// runs) and reaps it. The io device is shared with whoever takes it from
// GetIoDev; its descriptors close when the last owner lets go. Descriptors
// made here are close-on-exec, so a child never inherits another child's
// pipes. Waiting needs SIGCHLD not to be ignored; the library never changes
// a signal disposition. One thread at a time uses an object.
// On Linux x86-64 the child shares this process's memory until it execs
// (vfork semantics, every signal blocked meanwhile in the starting thread),
// so a start costs the same whatever the size of this process; elsewhere
// the child is forked.
//
// The child's standard error is read for the child's whole life by a thread
// that the object starts with the child and joins at destruction (the one
// thread of the library, one per child). A thread, rather than reading inside
// the waits of whoever uses the object, is what stays correct when nobody
// calls for a long time, when several threads call through one client, and
// during destruction: a server that writes to its standard error can never
// fill the pipe and stall. Each line reaches the logger at Info level as
// "[server <pid>] " + the line, as it arrives, in order, one call per line;
// a line longer than 16 KiB comes in pieces of 16 KiB. So the logger is
// called from that thread too, and must be safe from several threads. A
// logger may let go of the last owner of this object (or of a client that
// holds it) from there: the object then ends on that thread without waiting
// for the error stream, and the thread ends on its own once the logger
// returns. The thread keeps only the most recent output (the reason for a
// crash comes last), up to the tail limit. Destruction stops the thread through a
// wake-up descriptor once the child is reaped, so a grandchild that holds the
// write end open cannot block it.
#ifndef OSTRIM_PROCESS_H
#define OSTRIM_PROCESS_H

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrim/ILogger.h"
#include "ostrim/Pipe.h"
#include "ostrim/ProcessExitCode.h"
#include "ostrim/export.h"

namespace ostrim {
namespace io {
class CErrorDrain;
}  // namespace io
}  // namespace ostrim

class OSTRIM_API CProcess {
public:
    // The error output kept by default: the last 4 MiB.
    static constexpr std::size_t kDefaultErrorTail = 4194304;

    // Starts `path` (searched in PATH when it holds no slash) with `args`
    // (not including the program name) and returns with a running child, or
    // throws. The child gets this process's environment with the entries of
    // `env` applied on top: each replaces the variable of that name or adds
    // it, so an empty map changes nothing (a name that is empty or holds '='
    // is refused with std::invalid_argument). The environment is copied in
    // this thread before the child starts; a setenv or unsetenv on another
    // thread during that copy is still a data race of the C library (POSIX
    // makes them unsafe beside any reader of the environment). A child that
    // cannot exec still counts as started: it ends at once with the errno of
    // the failed step as its exit status and the reason on its standard
    // error. If a step after fork fails here, the child is killed and reaped
    // before the exception leaves. An empty logger is replaced by a CApiEmptyLogger.
    // `errorTail` bounds the error output kept for ReadErrorOut (the most
    // recent bytes); everything is still logged line by line.
    // A non-empty `workingDirectory` is where the child runs: it changes
    // there before exec (a relative `path` is then found from there), and a
    // failure ends it like a failed exec, with the errno as its status and
    // "Failed to change directory to <dir>: <reason>" on its standard error.
    // A non-empty `where` names the host the child's program serves on (the
    // child itself is a launcher such as ssh): error lines are then logged
    // as "[server <where> <pid>] " + the line.
    CProcess(const std::string& path, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const ostrim::LoggerPtr& logger,
             std::size_t errorTail = kDefaultErrorTail,
             const std::string& workingDirectory = std::string(),
             const std::string& where = std::string());
    // Takes over the child, the pipes and the logger; the source is left
    // owning nothing and its destruction does not touch the child.
    CProcess(CProcess&& other) noexcept;
    // One owner per child; assignment would have to decide the fate of the
    // target's child, so there is none.
    CProcess& operator=(CProcess&&) = delete;
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;
    // Kills (SIGKILL, no grace period) and reaps a child that was not reaped,
    // then stops and joins the error thread; failures are logged, never
    // thrown. A caller that wants to give the child time to end on its own
    // uses WaitForExit first.
    ~CProcess();

    // Reads the child's standard output, writes its standard input.
    std::shared_ptr<CPipe> GetIoDev() const;
    // The child's error output kept since the last call: at most the tail
    // limit, the most recent bytes ("Error message buffer (4Mb) ran out of
    // space." is logged once when more came). Blocks until every holder of
    // the write end has closed it.
    std::string ReadErrorOut();
    // Whether the handler of `signal` is SIG_IGN, whatever the flags.
    bool IsSignalIgnored(int signal) const;
    // Blocks until the child ends, reaps it and returns the raw wait status.
    // Once reaped, returns the stored status again.
    int Wait();
    // Waits at most `limit` for the child to end. If it has ended (or was
    // reaped before), reaps it and returns how it ended, with the error
    // output that came by the end of the stream or of `limit`, whichever is
    // first; otherwise returns nothing and leaves the child alone. Throws as
    // IsAlive and Wait do (SIGCHLD ignored). A limit past the clock's range
    // (milliseconds::max()) waits as long as it takes.
    std::optional<CProcessExitCode> WaitForExit(std::chrono::milliseconds limit);
    // Whether the child still runs; does not reap it.
    bool IsAlive() const;
    // Sends SIGKILL; does not wait.
    void Terminate() const;
    // The child's process id; -1 once the child has been reaped (the id
    // may then belong to another process).
    int GetPid() const;
    // ReadErrorOut, then Wait.
    CProcessExitCode GetExitCode();
    // Error lines logged from now on read "[server <where> <pid>] " (or
    // "[server <pid>] " when `where` is empty): for a launcher that learns
    // only after the start where its server runs. Safe from any thread.
    void SetWhere(const std::string& where);

private:
    void exec(const std::string& path, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& workingDirectory);
    void StartErrorDrain(const std::string& where);
    bool WaitUntilEnded(std::chrono::steady_clock::time_point deadline) const;
    void AbandonChild() noexcept;
    // A moved-from object has no logger; it logs nothing.
    void Log(const std::string& text) const;

    ostrim::LoggerPtr logger_;
    std::shared_ptr<CPipe> ioDev_;
    CPipe errorPipe_;  // until the drain takes it over
    std::size_t errorTail_;
    std::unique_ptr<ostrim::io::CErrorDrain> drain_;
    int pid_;
    std::optional<int> exitStatus_;
};

#endif
