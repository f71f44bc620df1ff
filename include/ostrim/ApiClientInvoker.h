// The client of a server executable: starts it as a child process, reads the
// root handle that the server announces first, then carries calls over the
// child's standard input and output, each message bounded by the timeout.
// The invoker owns the child: destroying it sends the stop message (an empty
// string), gives the child a grace period to end on its own (so that its
// clean-up after ServeOnStdio runs), then kills it with SIGKILL if it still
// runs and reaps it. The server's standard error is read all the time and
// each line logged at Info level as "[server <pid>] " + the line (for a
// server started through an SshLauncher, "[server <host> <pid>] ", with the
// pid of the local ssh; through a SlurmLauncher, "[server <node> <pid>] "
// once the node is known, with the pid of the local srun), from a thread of the process object (see
// CProcess): the logger must be safe from several threads. A logger may let
// go of the last owner of the invoker from that thread; the invoker is then
// destroyed there (stop message and grace period included) and the thread
// ends on its own afterwards. With Options::launcher the server runs
// elsewhere (see ostrim/Launcher.h).
// Invoke may run on several threads at once (see StreamedXmlInvokerImpl,
// also for what a failed exchange does to the connection: once IsBroken(),
// destroy this invoker and create a new one). Calls that end by the time
// limit, by Invoke's per-call deadline, by a CCallScope of the calling
// thread (its deadline or a cancelled token) or by Cancel (any thread, also
// a signal handler) leave the connection usable: the next call skips their
// late answer, and an answer is never handed to a call it does not belong
// to.
//
// A server that dies makes Invoke throw. Writing to a pipe whose reader has
// gone raises SIGPIPE, which ends the whole client process unless the
// program ignores it; the library never changes a signal disposition, so an
// embedding program should run `signal(SIGPIPE, SIG_IGN)` before its first
// call. SIGCHLD must not be ignored (the child could not be reaped).
#ifndef OSTRIM_APICLIENTINVOKER_H
#define OSTRIM_APICLIENTINVOKER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrim/IApiExceptionGenerator.h"
#include "ostrim/ILogger.h"
#include "ostrim/IoDev.h"
#include "ostrim/Launcher.h"
#include "ostrim/Process.h"
#include "ostrim/StreamedXmlInvokerImpl.h"
#include "ostrim/export.h"

namespace ostrim {
namespace launch {
class CLaunchSession;
}
}  // namespace ostrim

class OSTRIM_API CApiClientInvoker : public ostrim::StreamedXmlInvokerImpl {
public:
    // Starts `path` with `args` (the child inherits this environment) and
    // returns once the handshake has succeeded. A timeout of 0 sets no
    // limit. Otherwise each message, and the wait for the root handle, ends
    // with a failure within about the timeout plus one 5-second poll slice.
    // The handshake is read until its 8 bytes have come (in as many pieces
    // as the server writes them), the server's output ends, the server ends
    // (noticed within 50 ms, also when a process it started holds its output
    // open), or the timeout passes. A failed handshake ends the child and
    // throws std::runtime_error "Failed to read root handler", with the
    // exception that describes the child's ending nested in it
    // (std::throw_with_nested): how the child ended when it ended on its own
    // (a child whose output ended gets half a second to), "No handshake
    // within <timeout> s: ..." when the limit passed and the library killed
    // it, or that it closed its output and was killed. The child's end and
    // the last of its standard error are waited for at most half a second
    // more, so a failed start takes no longer than the timeout and a second. A
    // negative timeout is refused with std::invalid_argument("Negative
    // timeout") before anything starts.
    // `logger` may be empty.
    static std::shared_ptr<CApiClientInvoker> CreateByProcess(const std::string& path,
                                                              const std::vector<std::string>& args,
                                                              const ostrim::GeneratorPtr& generator,
                                                              std::chrono::seconds timeout,
                                                              const ostrim::LoggerPtr& logger);

    // The default grace period after the stop message.
    static constexpr std::chrono::milliseconds kDefaultStopGrace{1000};

    // Everything CreateByProcess can set for a server, each with its
    // default. A plain value; the invoker keeps what it needs.
    struct Options {
        // The limit per message and for the handshake, as above; 0 sets none.
        // A finite default, so that a hung server cannot hang the client.
        std::chrono::seconds timeout{30};
        // Applied on top of this process's environment, as CProcess does:
        // each entry replaces the variable of that name or adds it.
        std::map<std::string, std::string> environment;
        // Where the server runs (changed to in the child before exec; a
        // relative path is then found from there); empty: this process's.
        std::string workingDirectory;
        // See SetStopGracePeriod.
        std::chrono::milliseconds stopGrace{kDefaultStopGrace};
        // The most recent bytes of the server's standard error kept for the
        // exceptions and GetServerExit (every line is still logged).
        std::size_t errorTail = CProcess::kDefaultErrorTail;
        // The longest answer accepted; 0 sets no limit. An answer announcing
        // more fails at once with std::runtime_error "Frame length <n>
        // exceeds the limit of <max> bytes" and breaks the connection
        // (IsBroken()): mostly the server's output is out of step, say a
        // stray line printed by a server not built on this library.
        std::uint64_t maxMessageBytes = ostrim::kDefaultMaxMessageBytes;
        // May be empty; called from several threads (see above).
        ostrim::LoggerPtr logger;
        // Empty: start `path` itself, here. Otherwise the command that the
        // launcher makes of the path and arguments is started instead, and
        // the server runs wherever it puts it (see ostrim/Launcher.h). The
        // local child then is the launcher's program (ssh, docker, ...),
        // which cannot set anything on the far side itself, so
        // `environment` and `workingDirectory` are carried in the command:
        // the server's command becomes
        //   /bin/sh -c '<export each up to -->; <enter "$1"> && shift &&
        //       exec "$@"' sh NAME=value... -- <workingDirectory> <path> <args>...
        // (the settings only with an environment, the directory only when
        // given, and entered as chdir would: never through CDPATH, "-" is a
        // name), run by the remote side's POSIX sh. With a launcher, names that
        // a shell cannot carry (other than [A-Za-z_][A-Za-z0-9_]*) are
        // refused with std::invalid_argument naming them; a NUL byte in the
        // path, an argument, a value or the directory is refused on every
        // path. They apply to the server, not
        // to the local launcher process, which gets this process's
        // environment and directory. A SlurmLauncher differs: the
        // environment goes to the local srun, which passes it on, and only
        // the directory is carried (see ostrim/Launcher.h). The invoker
        // keeps a copy of the launcher until it is destroyed.
        ostrim::Launcher launcher;
    };

    // As above, with everything taken from `options`. The signature above
    // means the same as this one with default options but for its timeout
    // and logger. Refuses a negative timeout, and an environment name that
    // is empty or holds '=', with std::invalid_argument before anything
    // starts. A working directory that cannot be entered ends the child
    // at once (its errno as exit status, the reason on its standard error),
    // so the handshake fails as for a failed exec.
    static std::shared_ptr<CApiClientInvoker> CreateByProcess(const std::string& path,
                                                              const std::vector<std::string>& args,
                                                              const ostrim::GeneratorPtr& generator,
                                                              const Options& options);

    // `stopGrace`: see SetStopGracePeriod; `maxMessageBytes`: see Options.
    CApiClientInvoker(CProcess&& process, const ostrim::GeneratorPtr& generator,
                      std::chrono::seconds timeout, const ostrim::LoggerPtr& logger,
                      std::chrono::milliseconds stopGrace = kDefaultStopGrace,
                      std::uint64_t maxMessageBytes = ostrim::kDefaultMaxMessageBytes);
    // Stops the server as Stop() does, with the same log lines (the kill and
    // reap of a server still running are left to the process object),
    // unless Stop has run already; then it does nothing more.
    // No other thread may be inside Invoke any more (Cancel and join them
    // first, or let every caller hold a shared_ptr): a call in flight keeps
    // the connection from the stop message (which then gives up at the end
    // of the grace period), and a call failing meanwhile still uses the
    // object.
    ~CApiClientInvoker() override;

    // Ends the server now, however many owners hold the invoker: sends the
    // stop message, waits for the child to end on its own, then kills and
    // reaps it; the message and the wait together take at most the grace
    // period (plus at most half a second for the last of its standard error
    // after a kill). The message is tried once without waiting, then within
    // what is left of the grace; one that cannot go out in time (a server
    // that stopped reading) leaves the child to be killed, as on a broken
    // connection, where no stop message is sent and there is no grace
    // period. A grace of 0 waits for nothing; one of milliseconds::max()
    // gives the message the message limit and the child as long as it
    // takes. A stop message that fails is logged as the Error
    // "Destroying CApiClientInvoker occurred with errors." with the reason
    // as its exception: "The stop message could not be written in time; the
    // server is killed.", the write's own failure, or, when the server had
    // ended by then, "The server process had already ended: " and how
    // (exit code or signal, the last line of its standard error). Never
    // throws. From the moment Stop begins every call fails at once with
    // std::runtime_error "The server has been stopped
    // (CApiClientInvoker::Stop)" (marked CRequestNotWritten, nothing
    // written); a call in flight finishes within the grace period or fails
    // with that text nested in its exception. Afterwards GetServerExit
    // tells how the server ended. Any thread; a second Stop waits for the
    // first to finish and does nothing more.
    void Stop() noexcept;
    // True once Stop (or the destructor) has begun.
    bool IsStopped() const noexcept;

    std::uint64_t GetRootHandle() const;
    // The process id of the local child (for a launched server, of the
    // launcher's program, such as ssh); -1 once it has been reaped. Safe
    // from any thread.
    int GetServerPid() const;

    // As StreamedXmlInvokerImpl::Invoke, with the same exceptions. When an
    // exchange fails and the server has ended (or ends within half a second;
    // after a time-out or a cancel only if it has ended already, which is
    // looked at without waiting), how it ended is logged at Error level ("The
    // server process has ended." with the exception that CProcessExitCode
    // makes: exit code or signal, and the tail of its standard error) and
    // kept for GetServerExit, and the connection is broken: a server gone
    // while a process it started holds its output open would otherwise show
    // only as calls that time out.
    // Once the server is known to have ended, each failing call's exception
    // keeps its type and what() (callers match them) and carries the cause
    // nested in it (std::throw_with_nested): a std::runtime_error "The
    // server process has ended: exit code 255" (or "signal 9 (Killed)"),
    // followed by "; its last line on standard error: " and that line when
    // there is one. ostrim::DescribeException reads the whole chain as one
    // line. After Stop, the cause is the stop instead.
    ostrim::DataPtr Invoke(const ostrim::DataPtr& request) override;
    ostrim::DataPtr Invoke(const ostrim::DataPtr& request,
                           std::chrono::milliseconds deadline) override;
    // How the server ended, once a failed exchange found it gone (or Stop
    // ended it); empty while it is not known to have ended. Safe from any
    // thread, and never waits for a look at the process that is under way.
    std::optional<CProcessExitCode> GetServerExit() const;
    // As GetServerExit, but first looks, without waiting, whether the
    // server has ended meanwhile; one that has is reaped, logged and kept
    // as after a failed exchange. For watching an idle server (a pool of
    // servers does). Safe from any thread.
    std::optional<CProcessExitCode> CheckServerExit();

    // When the cluster's scheduler will end the server (its job's time
    // limit), for a server started through SlurmLauncher or a
    // SlurmAllocation: known from its start on, as this process's steady
    // clock; empty for other servers and for jobs without a limit. A pool
    // retires such a server before then. Safe from any thread.
    std::optional<std::chrono::steady_clock::time_point> GetServerEndTime() const;

    // How long the destructor waits, after the stop message, for the server
    // to end on its own before SIGKILL; 0 kills at once, milliseconds::max()
    // waits as long as it takes. Safe from any
    // thread, takes effect at destruction.
    void SetStopGracePeriod(std::chrono::milliseconds grace);
    std::chrono::milliseconds GetStopGracePeriod() const;

protected:
    // The handshake step of the constructor; not meant to be called again.
    std::uint64_t ReadRootHandler();

private:
    // With the session of a launcher that keeps one (see CreateByProcess).
    CApiClientInvoker(CProcess&& process, const ostrim::GeneratorPtr& generator,
                      std::chrono::seconds timeout, const ostrim::LoggerPtr& logger,
                      std::chrono::milliseconds stopGrace, std::uint64_t maxMessageBytes,
                      std::shared_ptr<ostrim::launch::CLaunchSession> session);
    // Reads up to `size` bytes of handshake; fewer only when the output
    // ended, the child ended or `deadline` passed.
    std::uint64_t ReadHandshake(unsigned char* bytes, std::uint64_t size,
                                std::optional<Clock::time_point> deadline);
    // After a failed exchange: records and logs how the server ended, if it
    // has (waiting a little for it to end, unless `afterTimeout`).
    void NoteServerEnding(bool afterTimeout) noexcept;
    // Runs one exchange; a failure that broke the connection notes the
    // server's ending before the exception leaves, its cause attached.
    ostrim::DataPtr WatchServer(const std::function<ostrim::DataPtr()>& exchange);
    // Inside a handler: rethrows the exception in flight, with the reason
    // the server cannot answer nested in it when that is known.
    [[noreturn]] void AttachCause();
    void StopOnce(bool destroying) noexcept;
    void StopServer(bool destroying) noexcept;
    // Adds what went wrong to `errors`, for logging without a lock held.
    std::optional<CProcessExitCode> AwaitServerStop(std::optional<Clock::time_point> deadline,
                                                    std::vector<std::string>& errors) noexcept;

    // Declared before the process, so destroyed after it: a shared
    // connection that the launcher holds is ended only once the local ssh
    // has been reaped.
    ostrim::Launcher launcher_;
    // Also before the process: a scheduler's job is cancelled only once the
    // local srun is gone.
    std::shared_ptr<ostrim::launch::CLaunchSession> session_;
    CProcess process_;
    std::uint64_t rootHandle_ = 0;
    ostrim::LoggerPtr logger_;
    std::chrono::seconds timeout_;
    std::atomic<std::int64_t> stopGraceMs_;
    // Serialises the use of the process once the invoker runs (looks at its
    // ending, Stop); may be held across a wait, never across a logger.
    std::mutex processLock_;
    // Held for moments only, never across a wait or a logger.
    mutable std::mutex exitLock_;
    std::optional<CProcessExitCode> serverExit_;  // guarded by exitLock_
    std::once_flag stopOnce_;
    std::atomic<bool> stopped_{false};
};

#endif
