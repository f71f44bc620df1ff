/*
 * Checks the options, brings up the core and passes the pool's public calls on to it. Create
 * returns a pool only after a server has started; otherwise it logs the reasons, closes the core
 * and throws. Shutdown and the destructor both end in Core::Close, which may be called repeatedly.
 */
#include "pool/PoolCore.h"

#include <stdexcept>
#include <utility>

#include "io/Deadline.h"
#include "ostrim/XmlData.h"

namespace ostrim {

using pool::RefuseNegative;

std::shared_ptr<CServerPool> CServerPool::Create(const Options& options) {
    if (options.endpoints.empty()) throw std::invalid_argument("A server pool needs an endpoint");
    for (const Endpoint& endpoint : options.endpoints) {
        if (endpoint.servers == 0)
            throw std::invalid_argument("Endpoint " + endpoint.name + " has no servers");
        if (endpoint.path.empty())
            throw std::invalid_argument("Endpoint " + endpoint.name + " has no path");
        if (endpoint.options.timeout.count() < 0) throw std::invalid_argument("Negative timeout");
    }
    RefuseNegative(options.restartBackoff, "restart backoff");
    RefuseNegative(options.maxRestartBackoff, "maximal restart backoff");
    RefuseNegative(options.startTimeout, "start timeout");
    RefuseNegative(options.waitLimit, "wait limit");
    // Zero is refused here, unlike for the times above: slot threads that look at their servers at
    // this interval would do so without a pause.
    if (options.watchInterval.count() <= 0)
        throw std::invalid_argument("The watch interval must be positive");
    if (options.maxRestartBackoff < options.restartBackoff)
        throw std::invalid_argument("The maximal restart backoff is below the first one");

    // Held by a shared_ptr from the start, since Close may need a further owner from
    // weak_from_this.
    auto core = std::make_shared<Core>(options);
    core->StartAll();
    if (!core->AwaitFirst()) {
        core->LogStartFailures();
        // Joins the slot threads before the exception leaves, so that a failed Create leaves none
        // running.
        core->Close();
        throw std::runtime_error("No server of the pool could be started");
    }
    return std::shared_ptr<CServerPool>(new CServerPool(std::move(core)));
}

CServerPool::CServerPool(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// An open lease keeps the core alive beyond this; its server is then stopped when the lease ends.
CServerPool::~CServerPool() { core_->Close(); }

void CServerPool::Shutdown() { core_->Close(); }

// Being a CTimeoutException, it is also caught by callers that handle timeouts in general.
CNoServerFreeException::CNoServerFreeException(std::chrono::milliseconds wait)
    : CTimeoutException("No server of the pool became free within the wait of " +
                        std::to_string(wait.count()) + " ms"),
      wait_(wait) {}

CNoServerFreeException::~CNoServerFreeException() = default;

std::chrono::milliseconds CNoServerFreeException::GetWait() const { return wait_; }

std::uint64_t CServerPool::GetRootHandle() const { return core_->handle; }

DataPtr CServerPool::CreateContainer() { return CXmlData::CreateNew(); }

DataPtr CServerPool::Invoke(const DataPtr& request) { return core_->Call(request, std::nullopt); }

DataPtr CServerPool::Invoke(const DataPtr& request, std::chrono::milliseconds deadline) {
    if (deadline.count() < 0) throw std::invalid_argument("Negative deadline");
    // Made a point in time at once, so that waiting for a server uses up the same allowance as the
    // call. Zero is accepted and is due immediately.
    return core_->Call(request, io::DeadlineAfter(deadline));
}

GeneratorPtr CServerPool::GetExceptionGenerator() const { return core_->generator; }

std::vector<CServerPool::EndpointStats> CServerPool::GetStats() const { return core_->Stats(); }

std::size_t CServerPool::GetWaiting() const { return core_->Waiting(); }

}  // namespace ostrim
