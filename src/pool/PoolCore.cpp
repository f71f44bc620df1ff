#include "pool/PoolCore.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "io/Deadline.h"
#include "ostrim/StreamLogger.h"

namespace ostrim {

namespace {

using pool::Clock;

// The default generator: throws nothing, so that ThrowOnErrorEntries reports
// "Unknown API exception" for an exception object it cannot rebuild.
class SilentGenerator : public IApiExceptionGenerator {
public:
    void Generate(const DataPtr&) const override {}
};

}  // namespace

CServerPool::Core::Core(const Options& options)
    : generator(options.generator ? options.generator : std::make_shared<SilentGenerator>()),
      logger(options.logger ? options.logger : std::make_shared<CApiEmptyLogger>()),
      waitLimit(options.waitLimit),
      options_{options.restartBackoff, options.maxRestartBackoff, options.startTimeout,
               options.watchInterval},
      random_(std::random_device()()) {
    handle = reinterpret_cast<std::uintptr_t>(this);
    handleText = std::to_string(handle);
    for (std::size_t e = 0; e < options.endpoints.size(); ++e) {
        EndpointState state;
        state.config = options.endpoints[e];
        if (state.config.name.empty()) state.config.name = state.config.path;
        if (!state.config.options.logger) state.config.options.logger = logger;
        state.stats.name = state.config.name;
        state.stats.servers = state.config.servers;
        endpoints_.push_back(std::move(state));
        for (std::size_t n = 0; n < options.endpoints[e].servers; ++n) {
            auto slot = std::make_unique<Slot>();
            slot->endpoint = e;
            slot->label = endpoints_[e].config.name + "#" + std::to_string(n + 1);
            slot->backoff = options.restartBackoff;
            slots_.push_back(std::move(slot));
        }
    }
}

CServerPool::Core::~Core() { Close(); }

void CServerPool::Core::StartAll() {
    for (auto& slot : slots_) {
        Slot* s = slot.get();
        s->thread = std::thread([this, s] { Run(*s); });
    }
}

bool CServerPool::Core::AwaitFirst() {
    std::unique_lock<std::mutex> lock(lock_);
    const auto until = options_.startTimeout.count() == 0
                           ? Clock::time_point::max()
                           : io::DeadlineAfter(options_.startTimeout);
    auto done = [&] {
        bool allTried = true;
        for (const auto& slot : slots_) {
            if (slot->starts > 0) return true;
            allTried = allTried && slot->tried;
        }
        return allTried;
    };
    if (until == Clock::time_point::max()) {
        started_.wait(lock, done);
    } else {
        started_.wait_until(lock, until, done);
    }
    for (const auto& slot : slots_) {
        if (slot->starts > 0) return true;
    }
    return false;
}

void CServerPool::Core::LogStartFailures() {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& endpoint : endpoints_) {
        const std::string reason = endpoint.stats.lastFailure.empty()
                                       ? std::string("no server answered in time")
                                       : endpoint.stats.lastFailure;
        logger->Error("Server pool: endpoint " + endpoint.config.name + " could not be started.",
                      std::runtime_error(reason));
    }
}

void CServerPool::Core::Close() noexcept {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closing_) return;
        closing_ = true;
        for (auto& slot : slots_) slot->wake.notify_all();
        for (Waiter* waiter : waiters_) waiter->ready.notify_all();
    }
    // Each thread stops its own server, so that the grace periods run side
    // by side.
    for (auto& slot : slots_) {
        if (slot->thread.joinable()) slot->thread.join();
    }
}

}  // namespace ostrim
