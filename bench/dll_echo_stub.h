// The stub served on both sides of the bridge benchmark: the in-process
// baseline and the plugin call the very same code.
#ifndef OSTRIM_BENCH_DLL_ECHO_STUB_H
#define OSTRIM_BENCH_DLL_ECHO_STUB_H

#include <string>

#include "ostrim/IApiExceptionSerializer.h"
#include "ostrim/IStub.h"

namespace bench {

class EchoStub : public ostrim::IStub {
public:
    void Call(const std::string&, const ostrim::DataPtr& request, const ostrim::DataPtr& response,
              ostrim::InvokeDispatcher*) override {
        response->SetAttr("x", request->GetAttr("x"));
    }
};

class Serializer : public ostrim::IApiExceptionSerializer {
public:
    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) override {
        node->SetAttr("what", e.what());
    }
};

}  // namespace bench

#endif
