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
#ifndef OSTRIM_PROCESS_H
#define OSTRIM_PROCESS_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrim/ILogger.h"
#include "ostrim/Pipe.h"
#include "ostrim/ProcessExitCode.h"
#include "ostrim/export.h"

class OSTRIM_API CProcess {
public:
    // Starts `path` (searched in PATH when it holds no slash) with `args`
    // (not including the program name) and returns with a running child, or
    // throws. The child gets this process's environment with the entries of
    // `env` applied on top: each replaces the variable of that name or adds
    // it, so an empty map changes nothing (a name that is empty or holds '='
    // is refused with std::invalid_argument). A child that cannot exec still
    // counts as started: it ends at once with the errno of the failed step as
    // its exit status and the reason on its standard error. If a step after
    // fork fails here, the child is killed and reaped before the exception
    // leaves. An empty logger is replaced by a CApiEmptyLogger.
    CProcess(const std::string& path, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const ostrim::LoggerPtr& logger);
    // Takes over the child, the pipes and the logger; the source is left
    // owning nothing and its destruction does not touch the child.
    CProcess(CProcess&& other) noexcept;
    // One owner per child; assignment would have to decide the fate of the
    // target's child, so there is none.
    CProcess& operator=(CProcess&&) = delete;
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;
    // Kills (SIGKILL, no grace period) and reaps a child that was not reaped;
    // failures are logged, never thrown.
    ~CProcess();

    // Reads the child's standard output, writes its standard input.
    std::shared_ptr<CPipe> GetIoDev() const;
    // The child's standard error up to the end of the stream or 4 MiB
    // (plus at most one 1023-byte chunk); blocks until every holder of the
    // write end has closed it or the limit is reached.
    std::string ReadErrorOut();
    bool IsSignalIgnored(int signal) const;
    // Blocks until the child ends, reaps it and returns the raw wait status.
    // Once reaped, returns the stored status again.
    int Wait();
    // Whether the child still runs; does not reap it.
    bool IsAlive() const;
    // Sends SIGKILL; does not wait.
    void Terminate() const;
    // ReadErrorOut, then Wait.
    CProcessExitCode GetExitCode();

private:
    void exec(const std::string& path, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env);
    void AbandonChild() noexcept;
    // A moved-from object has no logger; it logs nothing.
    void Log(const std::string& text) const;

    ostrim::LoggerPtr logger_;
    std::shared_ptr<CPipe> ioDev_;
    CPipe errorPipe_;
    int pid_;
    std::optional<int> exitStatus_;
};

#endif
