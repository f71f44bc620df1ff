// A client of several server processes of one interface, local or started
// through a launcher on other hosts: calls are spread over the servers, a
// server that dies is started again after a backoff, and a session that needs
// one server for a while takes it as a lease.
//
// Each server is a CApiClientInvoker that the pool owns. Stateless calls
// name the pool's own root handle (GetRootHandle): each goes to an idle
// server, chosen in turn over the endpoints, its "__handle" set to that
// server's root handle for the call (and set back afterwards). When every
// server is busy a call waits, in arrival order, for the first to come free.
// Objects live on one server, so calls on any other handle are refused; a
// session that makes objects takes a Lease, whose invoker reaches its server
// only and allows every handle.
//
// The retry rule: a call is sent again, to another server and within its
// deadline, only when it cannot have reached a server: the server was found
// dead or its connection broken before the request was written whole (the
// process invoker marks such a failure with CRequestNotWritten). A call
// whose request was written is never sent again, since the server may have
// acted on it: it throws as the process invoker would, unless the request
// is marked idempotent (CIdempotentCall): such a call goes to another
// server, once per server that died, broke or ran out of its own limit
// under it, within its deadline. The caller's deadline and cancels are
// never retried.
//
// A server is replaced when it ends (found by a failed call, or by the pool
// watching it, which notices a leased server's end at once too), when its
// connection broke, or when a call ended by the server's own time limit (a
// hung or unreachable server); a server that missed two per-call deadlines
// in a row is replaced as well. A server with a scheduler's time limit is
// retired ahead of it (see Endpoint::retireMargin). Only a deadline that passed after the
// request went out counts: a call whose deadline has passed when it gets a
// server throws CTimeoutException "Timeout exceeded." without reaching it.
// Each server slot then waits its backoff (first `restartBackoff`, doubled
// with +-20 % jitter after every failed start or short-lived server, up to
// `maxRestartBackoff`; a call answered resets it) and starts again. Every
// ending and every restart is logged once, with the reason.
//
// A CCallScope on the calling thread bounds Invoke and Acquire as well: its
// deadline narrows theirs, and a cancelled token ends the wait for a free
// server within a few milliseconds (CCancelException "Call cancelled."), the
// exchange as the process invoker ends it. Neither is a fault of the server:
// it stays in use.
//
// Threads: Invoke, Acquire, GetStats, GetRootHandle and Shutdown may run on
// any threads at once. The pool runs one thread per server slot (start,
// watch, stop) and one that learns of the servers' ends from process
// descriptors, sleeping until one ends (where the system has none, the slot
// threads look every `watchInterval` instead). The logger is called from
// the slot threads and from the servers' error drains, so it must be safe
// from several threads; the pool holds none of its locks while it calls
// the logger. A logger may let go of the pool's last owner, also from a
// slot thread: that thread then finishes on its own once the logger
// returns, instead of waiting for itself.
//
// Ending: Shutdown() closes the pool for good. From then on every new call
// and Acquire, and every one still waiting for a server, fails at once with
// std::logic_error "The server pool has been shut down"; a call in flight
// gets its endpoint's `stopGrace` to finish, and is then cancelled (it
// throws CCancelException "Call cancelled.", and its server is not asked
// again). Every server then stops at once, the stop messages going out
// together and the grace periods running side by side, and Shutdown
// returns when they have (called on a slot thread, from a logger, it
// cannot wait for that thread). Destroying the pool does the same. Under
// load the last owner goes only once the other callers' shared_ptr copies
// have gone, so no call of theirs can be in flight then; to end a pool that
// other threads still call, call Shutdown and let them see its error.
// Servers held by a Lease stay until that lease ends, and are stopped then,
// by the thread that ends it.
//
// Like every process client, the program must ignore SIGPIPE and must not
// ignore SIGCHLD (see CApiClientInvoker).
#ifndef OSTRIM_SERVERPOOL_H
#define OSTRIM_SERVERPOOL_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrim/ApiClientInvoker.h"
#include "ostrim/IApiExceptionGenerator.h"
#include "ostrim/IData.h"
#include "ostrim/IInvoker.h"
#include "ostrim/ILogger.h"
#include "ostrim/TimeoutException.h"
#include "ostrim/export.h"

namespace ostrim {

// A wait for a free server of a CServerPool that ran out (its `waitLimit`,
// the call's deadline or its call scope's): every server was busy or held
// by a lease all along. A CTimeoutException, so that catches of time-outs
// still hold. A plain value, copied from any thread.
class OSTRIM_API CNoServerFreeException : public io::event::CTimeoutException {
public:
    explicit CNoServerFreeException(std::chrono::milliseconds wait);
    ~CNoServerFreeException() override;
    // How long the call waited.
    std::chrono::milliseconds GetWait() const;

private:
    std::chrono::milliseconds wait_;
};

class OSTRIM_API CServerPool : public IInvoker {
    class Core;
    class LeaseState;
    struct Slot;

public:
    // One kind of server: how to start it, and how many of it to keep.
    struct Endpoint {
        // For the log and the statistics; empty: the path.
        std::string name;
        std::string path;
        std::vector<std::string> args;
        // As for CreateByProcess, launcher included. An empty logger takes
        // the pool's, so that the servers' error lines reach it. The
        // timeout also bounds each start: with 0, a server that never
        // answers its handshake holds up the pool's destruction.
        CApiClientInvoker::Options options;
        // How many processes of this endpoint the pool keeps.
        std::size_t servers = 1;
        // Servers that a scheduler ends at a time limit (those whose
        // invoker knows GetServerEndTime: started through SlurmLauncher or a
        // SlurmAllocation) are retired this long before it, without a lost
        // call: the replacement is started first, the old server gets no
        // new calls, its call in flight finishes, then it is stopped. Never
        // sooner than half way through the server's time; 0 retires none.
        std::chrono::milliseconds retireMargin{30000};
    };

    struct Options {
        // At least one, each with at least one server.
        std::vector<Endpoint> endpoints;
        // Shared by every server's invoker; empty: one that throws nothing,
        // so that ThrowOnErrorEntries reports "Unknown API exception".
        GeneratorPtr generator;
        // May be empty.
        LoggerPtr logger;
        // The first wait before a failed server's slot starts again, and the
        // most that wait grows to.
        std::chrono::milliseconds restartBackoff{100};
        std::chrono::milliseconds maxRestartBackoff{10000};
        // How long Create waits for a first server to answer (0: as long as
        // the starts take); the starts themselves are bounded by their
        // endpoint's timeout, and Create waits for those still under way
        // before it throws.
        std::chrono::milliseconds startTimeout{30000};
        // How often the pool looks whether a server has ended where it
        // cannot learn of the end as it happens (no process descriptors:
        // older kernels, the portable build).
        std::chrono::milliseconds watchInterval{100};
        // A call without a deadline of its own waits at most this long for
        // a free server (retries included); 0: as long as it takes.
        std::chrono::milliseconds waitLimit{30000};
    };

    // What a server slot is doing.
    enum class ServerState {
        Starting,    // a start is under way
        Idle,        // running, free
        Busy,        // running, in a call
        Leased,      // running, held by a lease
        BackingOff,  // its server ended or is being replaced; the next start
                     // waits its backoff
        Failed,      // its server died (and a lease still holds it, say), or its
                     // latest start failed and the next waits its backoff, or
                     // it could get no thread and never starts
    };
    // "starting", "idle", "busy", "leased", "backing off", "failed".
    static const char* StateName(ServerState state);

    // What GetStats reports for one server slot.
    struct ServerStats {
        std::string name;  // "<endpoint name>#<n>", as in the log
        ServerState state = ServerState::Starting;
        // The server's process (for a launched one, the local launcher's,
        // such as ssh); -1 while it has none.
        int pid = -1;
        std::string host;        // the ssh host it runs on; empty: this one
        std::string lastReason;  // of its latest ending or failed start
    };

    // What GetStats reports for one endpoint.
    struct EndpointStats {
        std::string name;
        std::size_t servers = 0;        // slots configured
        std::size_t alive = 0;          // idle, busy or leased, and not known to have ended
        std::size_t busy = 0;           // in a call or held by a lease
        std::uint64_t calls = 0;        // answered or failed on its servers
        std::uint64_t failedCalls = 0;  // of those, the ones that threw
        std::uint64_t restarts = 0;     // successful starts after the first
        std::uint64_t failedStarts = 0;
        std::uint64_t retired = 0;       // replaced ahead of their time limit
        std::string lastFailure;         // the reason of the latest ending or failed start
        std::vector<ServerStats> slots;  // one per server, in order
    };

    // One server held for exclusive use. Movable; destroying it (or moving
    // another into it) gives the server back, or has it replaced when it
    // died or broke meanwhile. End a lease only once its calls have
    // returned.
    class OSTRIM_API Lease {
    public:
        Lease(Lease&&) noexcept;
        Lease& operator=(Lease&&) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        // Calls go to the leased server only, with any handle. After the
        // lease ended they throw std::logic_error.
        InvokerPtr GetInvoker() const;
        // The leased server's own root handle.
        std::uint64_t GetRootHandle() const;
        // A call bounded as a whole by `deadline`, as the process invoker's.
        DataPtr Invoke(const DataPtr& request, std::chrono::milliseconds deadline);

    private:
        friend class CServerPool;
        explicit Lease(std::shared_ptr<LeaseState> state);
        void End() noexcept;

        std::shared_ptr<LeaseState> state_;
    };

    // Starts every server of every endpoint at once and returns as soon as
    // one has answered its handshake. When none does (every first start
    // failed, or none answered within `startTimeout`) each endpoint's
    // reason is logged and std::runtime_error "No server of the pool could
    // be started" is thrown. Under a low limit of processes (RLIMIT_NPROC;
    // each server takes a process and threads) the pool starts with what
    // it could make: a slot whose thread could not be made is logged
    // ("Server pool: <name>#<n> cannot be started.", with the reason) and
    // stays failed; a start that could not fork fails like any other and is
    // tried again after its backoff (Create waits for those retries, within
    // `startTimeout`, when nothing has started yet); reasons of both name
    // the limit. Options that cannot work (no
    // endpoint, an endpoint of no servers or no path, negative times) are refused with
    // std::invalid_argument before anything starts.
    static std::shared_ptr<CServerPool> Create(const Options& options);

    ~CServerPool() override;
    CServerPool(const CServerPool&) = delete;
    CServerPool& operator=(const CServerPool&) = delete;

    // The handle that stands for "the root object of some server".
    std::uint64_t GetRootHandle() const;

    // A new, empty request tree (the servers' kind).
    DataPtr CreateContainer() override;
    // Carries a request for GetRootHandle() to a free server, as described
    // above; any other handle is refused with std::invalid_argument. Waiting
    // for a server, and retrying, are bounded by `waitLimit`; the exchange
    // by the server's own limit. When the wait runs out the call throws
    // CNoServerFreeException. It throws at once std::runtime_error "No
    // server of the pool is running" (with each endpoint's latest reason)
    // when no server runs and every slot's latest start failed, and
    // std::logic_error when the calling thread itself holds every server
    // that could take it in leases (it would wait for itself). A failure
    // on the server passes through as the process invoker threw it.
    DataPtr Invoke(const DataPtr& request) override;
    // The same, bounded as a whole (waiting, retries, exchange) by
    // `deadline` from now.
    DataPtr Invoke(const DataPtr& request, std::chrono::milliseconds deadline);
    GeneratorPtr GetExceptionGenerator() const override;

    // Takes an idle server for a session, waiting in line with the calls
    // (at most `waitLimit`, or `wait`); throws as Invoke does when none
    // comes free (but for the rule of a thread holding every server, since
    // leases may be handed to other threads).
    Lease Acquire();
    Lease Acquire(std::chrono::milliseconds wait);

    // A consistent picture, one entry per endpoint in the order given.
    std::vector<EndpointStats> GetStats() const;
    // Ends the pool's service (see "Ending" above); later calls do nothing.
    void Shutdown();
    // The calls and Acquires waiting for a free server now.
    std::size_t GetWaiting() const;

private:
    explicit CServerPool(std::shared_ptr<Core> core);

    std::shared_ptr<Core> core_;
};

}  // namespace ostrim

#endif
