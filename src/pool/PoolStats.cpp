/*
 * Translates the slots' inner states into the public ones, counts calls per endpoint and copies
 * the figures out. Stats, Waiting and CountLocked take lock_ themselves; PublicState and Count
 * expect the caller to hold it, and would deadlock if they took it again.
 */
#include "pool/PoolCore.h"

namespace ostrim {

CServerPool::ServerState CServerPool::Core::PublicState(const Slot& slot) {
    using State = Slot::State;
    using Public = ServerState;
    // Comes first because such a slot rests in Backoff without ever trying again.
    if (slot.noThread) return Public::Failed;
    switch (slot.state) {
        case State::Starting:
            return Public::Starting;
        case State::Idle:
            // A server can be known dead before its slot's thread has moved the state on; until
            // then it shows as failed, not as one that could serve.
            return slot.dead ? Public::Failed : Public::Idle;
        case State::Busy:
            return slot.dead ? Public::Failed : Public::Busy;
        case State::Leased:
            return slot.dead ? Public::Failed : Public::Leased;
        case State::Released:
        case State::Stopped:
            return slot.dead ? Public::Failed : Public::BackingOff;
        case State::Backoff:
            // Tells two reasons for waiting apart: a failed start shows as failed, a pause after a
            // server's end as backing off.
            return slot.startFailed ? Public::Failed : Public::BackingOff;
    }
    return Public::Failed;
}

const char* CServerPool::StateName(ServerState state) {
    switch (state) {
        case ServerState::Starting:
            return "starting";
        case ServerState::Idle:
            return "idle";
        case ServerState::Busy:
            return "busy";
        case ServerState::Leased:
            return "leased";
        case ServerState::BackingOff:
            return "backing off";
        case ServerState::Failed:
            return "failed";
    }
    return "unknown";
}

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
    // The copies keep the order of endpoints_, so a slot's `endpoint` indexes them too. The
    // figures per slot are added to the copies only.
    for (const auto& endpoint : endpoints_) stats.push_back(endpoint.stats);
    for (const auto& slot : slots_) {
        auto& entry = stats[slot->endpoint];
        ServerStats server;
        server.name = slot->label;
        server.state = PublicState(*slot);
        // The slot's pid counts only while it has a server; otherwise -1 is shown.
        server.pid = slot->server ? slot->pid : -1;
        server.host = slot->host;
        server.lastReason = slot->lastReason;
        // Busy and leased servers count as alive too: one idle, one leased and one failed slot add
        // 2 to `alive` and 1 to `busy`. States left to the default add to neither.
        switch (server.state) {
            case ServerState::Idle:
                ++entry.alive;
                break;
            case ServerState::Busy:
            case ServerState::Leased:
                ++entry.alive;
                ++entry.busy;
                break;
            default:
                break;
        }
        entry.slots.push_back(std::move(server));
    }
    return stats;
}

std::size_t CServerPool::Core::Waiting() const {
    std::lock_guard<std::mutex> guard(lock_);
    return waiters_.size();
}

}  // namespace ostrim
