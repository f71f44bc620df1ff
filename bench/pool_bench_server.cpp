// The server that bench_pool starts: Work (2 ms of "busy" or "sleep") and
// Add on its root object.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ostrim/StdioServer.h"
#include "ostrim/ostrim.h"

namespace {

// Produces a load of a requested length, or a small sum, as the method name selects. A sleeping
// request holds its thread but leaves the core free, while a busy one occupies both, so a client
// can tell the two kinds of waiting apart. The stub has no fields, so calls share no state through
// it.
class PoolBenchStub : public ostrim::IStub {
public:
    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher*) override {
        if (method == "Work") {
            const auto length = std::chrono::microseconds(std::stoll(request->GetAttr("us")));
            // Any kind other than "sleep" takes the busy branch.
            if (request->GetAttr("kind") == "sleep") {
                std::this_thread::sleep_for(length);
            } else {
                // A core kept busy for the whole time, as real work would.
                const auto end = std::chrono::steady_clock::now() + length;
                // The loop ends at a clock deadline, not after a set amount of work, so a busier
                // machine gives fewer spins in the same time. Only this branch sets an attribute
                // in the answer.
                unsigned long spins = 0;
                while (std::chrono::steady_clock::now() < end) ++spins;
                response->SetAttr("spins", std::to_string(spins));
            }
        } else if (method == "Add") {
            const long long sum =
                std::stoll(request->GetAttr("a")) + std::stoll(request->GetAttr("b"));
            response->SetAttr("result", std::to_string(sum));
        } else {
            throw std::runtime_error("Unknown method " + method);
        }
    }
};

class PoolBenchSerializer : public ostrim::IApiExceptionSerializer {
public:
    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) override {
        node->SetAttr("what", e.what());
    }
};

}  // namespace

int main() {
    return ostrim::ServeOnStdio(std::make_shared<PoolBenchStub>(),
                                std::make_shared<PoolBenchSerializer>());
}
