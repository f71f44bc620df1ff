// A stub for tests: records every call and runs an optional behaviour.
#ifndef OSTRIM_TESTS_RECORDINGSTUB_H
#define OSTRIM_TESTS_RECORDINGSTUB_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ostrim/IStub.h"

namespace ostrim_test {

struct StubCall {
    std::string method;
    ostrim::DataPtr request;
    ostrim::DataPtr response;
    ostrim::InvokeDispatcher* dispatcher;
};

class RecordingStub : public ostrim::IStub {
public:
    using Behaviour = std::function<void(const StubCall&)>;

    explicit RecordingStub(Behaviour behaviour = nullptr, std::atomic<int>* destroyed = nullptr);
    ~RecordingStub() override;

    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher* dispatcher) override;

    std::vector<StubCall> Calls() const;

private:
    Behaviour behaviour_;
    std::atomic<int>* destroyed_;
    mutable std::mutex lock_;
    std::vector<StubCall> calls_;
};

// Echoes: copies every listed request attribute into the response.
RecordingStub::Behaviour EchoAttrs(std::vector<std::string> names);

}  // namespace ostrim_test

#endif
