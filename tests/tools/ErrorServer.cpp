// A server executable whose root object fails every call as a framework
// error, so that the response holds "__api_internal_err".
#include <memory>
#include <string>

#include "ostrim/ApiException.h"
#include "ostrim/StdioServer.h"

namespace {

class FailingStub : public ostrim::IStub {
public:
    void Call(const std::string& method, const ostrim::DataPtr&, const ostrim::DataPtr&,
              ostrim::InvokeDispatcher*) override {
        throw ostrim::ApiInternalError("no method " + method);
    }
};

class NoSerializer : public ostrim::IApiExceptionSerializer {
public:
    void SerializeException(const std::exception&, const ostrim::DataPtr&) override {}
};

}  // namespace

int main() {
    return ostrim::ServeOnStdio(std::make_shared<FailingStub>(), std::make_shared<NoSerializer>());
}
