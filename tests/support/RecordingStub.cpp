/*
 * Keeps a copy of each call, then hands it to the behaviour, which fills the response or throws.
 */
#include "RecordingStub.h"

namespace ostrim_test {

RecordingStub::RecordingStub(Behaviour behaviour, std::atomic<int>* destroyed)
    : behaviour_(std::move(behaviour)), destroyed_(destroyed) {}

RecordingStub::~RecordingStub() {
    // The counter belongs to the caller and must outlive the stub.
    if (destroyed_) ++*destroyed_;
}

void RecordingStub::Call(const std::string& method, const ostrim::DataPtr& request,
                         const ostrim::DataPtr& response, ostrim::InvokeDispatcher* dispatcher) {
    StubCall call{method, request, response, dispatcher};
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Recorded first, so a call whose behaviour throws still shows up in Calls().
        calls_.push_back(call);
    }
    // Run outside the lock, so a behaviour may use Calls() itself.
    if (behaviour_) behaviour_(call);
}

std::vector<StubCall> RecordingStub::Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

RecordingStub::Behaviour EchoAttrs(std::vector<std::string> names) {
    return [names](const StubCall& call) {
        for (const auto& name : names) call.response->SetAttr(name, call.request->GetAttr(name));
    };
}

}  // namespace ostrim_test
