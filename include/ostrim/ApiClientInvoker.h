// The client of a server executable: starts it as a child process, reads the
// root handle that the server announces first, then carries calls over the
// child's standard input and output, each message bounded by the timeout.
// The invoker owns the child: destroying it sends the stop message (an empty
// string), then kills the child with SIGKILL if it still runs and reaps it,
// without waiting for it to end on its own.
// Invoke may run on several threads at once (see StreamedXmlInvokerImpl,
// also for what a failed exchange does to the connection: once IsBroken(),
// destroy this invoker and create a new one). Calls that end by the time
// limit, by Invoke's per-call deadline or by Cancel (any thread) leave the
// connection usable: the next call skips their late answer, and an answer
// is never handed to a call it does not belong to.
//
// A server that dies makes Invoke throw. Writing to a pipe whose reader has
// gone raises SIGPIPE, which ends the whole client process unless the
// program ignores it; the library never changes a signal disposition, so an
// embedding program should run `signal(SIGPIPE, SIG_IGN)` before its first
// call. SIGCHLD must not be ignored (the child could not be reaped).
#ifndef OSTRIM_APICLIENTINVOKER_H
#define OSTRIM_APICLIENTINVOKER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrim/IApiExceptionGenerator.h"
#include "ostrim/ILogger.h"
#include "ostrim/Process.h"
#include "ostrim/StreamedXmlInvokerImpl.h"
#include "ostrim/export.h"

class OSTRIM_API CApiClientInvoker : public ostrim::StreamedXmlInvokerImpl {
public:
    // Starts `path` with `args` (the child inherits this environment) and
    // returns once the handshake has succeeded. A timeout of 0 sets no
    // limit. Otherwise each message, and the wait for the root handle, ends
    // with a failure within about the timeout plus one 5-second poll slice.
    // A failed handshake ends and reaps the child and throws
    // std::runtime_error "Failed to read root handler". `logger` may be
    // empty.
    static std::shared_ptr<CApiClientInvoker> CreateByProcess(const std::string& path,
                                                              const std::vector<std::string>& args,
                                                              const ostrim::GeneratorPtr& generator,
                                                              std::chrono::seconds timeout,
                                                              const ostrim::LoggerPtr& logger);

    CApiClientInvoker(CProcess&& process, const ostrim::GeneratorPtr& generator,
                      std::chrono::seconds timeout, const ostrim::LoggerPtr& logger);
    // Failures are logged ("Destroying CApiClientInvoker occurred with
    // errors."), never thrown.
    ~CApiClientInvoker() override;

    std::uint64_t GetRootHandle() const;

protected:
    // The handshake step of the constructor; not meant to be called again.
    std::uint64_t ReadRootHandler();

private:
    // Waits until the child's standard output is readable or the timeout
    // has passed; false when it has passed.
    bool WaitForRootHandle();

    CProcess process_;
    std::uint64_t rootHandle_ = 0;
    ostrim::LoggerPtr logger_;
    std::chrono::seconds timeout_;
};

#endif
