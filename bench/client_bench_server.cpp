// The server that bench_client starts: Add and Echo on its root object.
#include <memory>
#include <stdexcept>
#include <string>

#include "ostrim/StdioServer.h"
#include "ostrim/ostrim.h"

namespace {

// Serves two small methods over standard input and output: the method name picks the branch, and
// the answer goes into the response's "result" attribute. The stub has no fields, so nothing
// carries over from one call to the next.
class BenchStub : public ostrim::IStub {
public:
    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher*) override {
        if (method == "Add") {
            // Attributes hold text, so "17" and "-25" are parsed and answered as "-8"; stoll
            // throws on text that is not a number.
            const long long sum =
                std::stoll(request->GetAttr("a")) + std::stoll(request->GetAttr("b"));
            response->SetAttr("result", std::to_string(sum));
        } else if (method == "Echo") {
            response->SetAttr("result", request->GetAttr("text"));
        } else {
            throw std::runtime_error("Unknown method " + method);
        }
    }
};

class BenchSerializer : public ostrim::IApiExceptionSerializer {
public:
    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) override {
        node->SetAttr("what", e.what());
    }
};

}  // namespace

int main() {
    return ostrim::ServeOnStdio(std::make_shared<BenchStub>(), std::make_shared<BenchSerializer>());
}
