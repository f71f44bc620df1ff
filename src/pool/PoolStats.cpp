#include "pool/PoolCore.h"

namespace ostrim {

void CServerPool::Core::Count(Slot& slot, bool failed) {
    auto& stats = endpoints_[slot.endpoint].stats;
    ++stats.calls;
    if (failed) ++stats.failedCalls;
}

void CServerPool::Core::CountLocked(Slot& slot, bool failed) {
    std::lock_guard<std::mutex> guard(lock_);
    Count(slot, failed);
}

std::vector<CServerPool::EndpointStats> CServerPool::Core::Stats() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<EndpointStats> stats;
    for (const auto& endpoint : endpoints_) stats.push_back(endpoint.stats);
    for (const auto& slot : slots_) {
        auto& entry = stats[slot->endpoint];
        switch (slot->state) {
            case Slot::State::Idle:
                ++entry.alive;
                break;
            case Slot::State::Busy:
            case Slot::State::Leased:
                ++entry.alive;
                ++entry.busy;
                break;
            default:
                break;
        }
    }
    return stats;
}

std::size_t CServerPool::Core::Waiting() const {
    std::lock_guard<std::mutex> guard(lock_);
    return waiters_.size();
}

}  // namespace ostrim
