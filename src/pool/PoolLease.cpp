/*
 * Lends one server to one caller for as long as a Lease lives. Acquire takes a slot from the core
 * and wraps its server in an invoker made for this lease; a LeaseState ties the two together. When
 * the Lease ends, the state's destructor cuts the invoker off and hands the slot to EndLease,
 * which offers it to others or leaves it to its thread to be replaced. A caller may keep the
 * invoker longer than the lease, but its calls then throw.
 */
#include "pool/PoolCore.h"

#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "io/Deadline.h"
#include "ostrim/TimeoutException.h"
#include "ostrim/XmlData.h"

namespace ostrim {

using pool::RefuseNegative;

namespace {

// The invoker a lease hands out: its server only, until the lease ends.
class LeasedInvoker : public IInvoker {
public:
    LeasedInvoker(std::shared_ptr<CApiClientInvoker> server, GeneratorPtr generator,
                  std::function<void(bool)> count)
        : server_(std::move(server)), generator_(std::move(generator)), count_(std::move(count)) {}

    DataPtr CreateContainer() override { return CXmlData::CreateNew(); }
    DataPtr Invoke(const DataPtr& request) override {
        return Run([&](CApiClientInvoker& server) { return server.Invoke(request); });
    }
    DataPtr Invoke(const DataPtr& request, std::chrono::milliseconds deadline) {
        return Run([&](CApiClientInvoker& server) { return server.Invoke(request, deadline); });
    }
    GeneratorPtr GetExceptionGenerator() const override { return generator_; }

    // Ends the lease's use; true when the server is not fit to serve others.
    bool Detach() {
        // Moved out under the lock, so that later calls find no server, but examined after it. A
        // second Detach finds nothing and reports no fault.
        std::shared_ptr<CApiClientInvoker> server;
        bool suspect = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            server = std::move(server_);
            suspect = suspect_;
        }
        if (!server) return false;
        return suspect || server->IsBroken() || server->CheckServerExit().has_value();
    }

private:
    template <typename F>
    DataPtr Run(F&& call) {
        // The call runs on a copy, without the lock: Detach need not wait for it, and the server
        // object lives at least until the call returns.
        std::shared_ptr<CApiClientInvoker> server;
        {
            std::lock_guard<std::mutex> guard(lock_);
            server = server_;
        }
        if (!server) throw std::logic_error("The lease of this server has ended");
        try {
            DataPtr answer = call(*server);
            count_(false);
            return answer;
        } catch (const io::event::CTimeoutException&) {
            // An answer is owed: the next user would start with a drain.
            {
                std::lock_guard<std::mutex> guard(lock_);
                suspect_ = true;
            }
            count_(true);
            throw;
        } catch (...) {
            // No mark is set for other failures: Detach asks the server itself whether it broke or
            // ended.
            count_(true);
            throw;
        }
    }

    // Guards server_ and suspect_; the generator and the counter are set once, in the constructor.
    std::mutex lock_;
    std::shared_ptr<CApiClientInvoker> server_;
    bool suspect_ = false;
    GeneratorPtr generator_;
    std::function<void(bool)> count_;
};

}  // namespace

class OSTRIM_POOL_INTERNAL CServerPool::LeaseState {
public:
    LeaseState(std::shared_ptr<Core> core, Slot& slot)
        : core_(std::move(core)),
          slot_(slot),
          invoker_(std::make_shared<LeasedInvoker>(
              slot.server, core_->generator,
              // A kept invoker keeps the core
              // it counts in.
              [core = core_, &slot](bool failed) { core->CountLocked(slot, failed); })),
          root_(slot.root) {}
    // Detach runs first, so that no new call can enter through this invoker once EndLease has
    // offered the slot to others.
    ~LeaseState() { core_->EndLease(slot_, invoker_->Detach()); }

    // Declared before invoker_, whose initialiser reads it; it also keeps the slot behind slot_
    // alive.
    std::shared_ptr<Core> core_;
    Slot& slot_;
    std::shared_ptr<LeasedInvoker> invoker_;
    // A copy, so that reading it needs no lock.
    std::uint64_t root_;
};

CServerPool::Lease::Lease(std::shared_ptr<LeaseState> state) : state_(std::move(state)) {}

CServerPool::Lease::Lease(Lease&&) noexcept = default;

CServerPool::Lease& CServerPool::Lease::operator=(Lease&& other) noexcept {
    // Without this test, moving a lease onto itself would end it.
    if (this != &other) {
        End();
        state_ = std::move(other.state_);
    }
    return *this;
}

CServerPool::Lease::~Lease() { End(); }

void CServerPool::Lease::End() noexcept { state_.reset(); }

InvokerPtr CServerPool::Lease::GetInvoker() const {
    if (!state_) throw std::logic_error("The lease of this server has ended");
    return state_->invoker_;
}

std::uint64_t CServerPool::Lease::GetRootHandle() const {
    if (!state_) throw std::logic_error("The lease of this server has ended");
    return state_->root_;
}

DataPtr CServerPool::Lease::Invoke(const DataPtr& request, std::chrono::milliseconds deadline) {
    if (!state_) throw std::logic_error("The lease of this server has ended");
    return state_->invoker_->Invoke(request, deadline);
}

void CServerPool::Core::EndLease(Slot& slot, bool suspect) noexcept {
    // Takes the server past the lock, since stopping it may take a while and would hold up
    // everyone who needs lock_.
    std::shared_ptr<CApiClientInvoker> orphan;
    {
        std::lock_guard<std::mutex> guard(lock_);
        slot.leaseOwner = std::thread::id();
        // A slot already marked for replacement keeps its first reason.
        if (suspect && !slot.replace) {
            slot.replace = true;
            slot.endReason = "its lease found it broken, ended or unanswering";
        }
        if (slot.threadDone) {
            // The pool has gone: this lease stops the server.
            orphan = std::move(slot.server);
            slot.state = Slot::State::Stopped;
        } else if (slot.replace || slot.rotating || closing_) {
            // The slot's own thread is woken to deal with the server; it is not offered to others.
            slot.state = Slot::State::Released;
            slot.wake.notify_all();
        } else {
            Offer(slot);
        }
    }
    orphan.reset();
}

CServerPool::Lease CServerPool::Acquire() {
    // A wait limit of zero means no limit and becomes the longest wait there is. A zero given to
    // the other overload is not changed this way.
    const auto limit = core_->waitLimit;
    return Acquire(limit.count() == 0 ? std::chrono::milliseconds::max() : limit);
}

CServerPool::Lease CServerPool::Acquire(std::chrono::milliseconds wait) {
    RefuseNegative(wait, "wait");
    // Fixed once, before the loop, so that ended servers do not lengthen the wait: of 500 ms, a
    // dead server met after 200 ms leaves 300 ms for the next try.
    const auto until = io::DeadlineAfter(wait);
    for (;;) {
        Slot& slot = core_->Take(until, true);
        // A session cannot move to another server: it gets none that has
        // ended while idle and the watch has not seen yet.
        if (!slot.server->CheckServerExit())
            return Lease(std::make_shared<LeaseState>(core_, slot));
        // No LeaseState exists yet, so the slot is given back by hand, marked as suspect to have
        // its server replaced.
        core_->EndLease(slot, true);
    }
}

}  // namespace ostrim
