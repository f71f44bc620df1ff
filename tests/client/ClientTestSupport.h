// Shared by the client tests: the path of the test server and small call
// helpers on top of any invoker.
#ifndef OSTRIM_TESTS_CLIENTTESTSUPPORT_H
#define OSTRIM_TESTS_CLIENTTESTSUPPORT_H

#include <map>
#include <string>

#include "SignalDisposition.h"
#include "TestGenerator.h"
#include "ostrim/ostrim.h"

namespace ostrim_test {

inline std::string ServerPath() { return TEST_SERVER_PATH; }

// A request for the root object of `invoker`'s server.
inline ostrim::DataPtr Request(ostrim::IInvoker& invoker, std::uint64_t handle,
                               const std::string& method,
                               const std::map<std::string, std::string>& attrs = {}) {
    ostrim::DataPtr request = invoker.CreateContainer();
    request->SetAttr("__handle", std::to_string(handle));
    request->SetAttr("__method", method);
    for (const auto& [name, value] : attrs) request->SetAttr(name, value);
    return request;
}

// Starts the test server with `args` (its mode first).
inline std::shared_ptr<CApiClientInvoker> Start(
    const std::vector<std::string>& args, std::chrono::seconds timeout = std::chrono::seconds(30),
    const ostrim::LoggerPtr& logger = nullptr) {
    return CApiClientInvoker::CreateByProcess(ServerPath(), args, std::make_shared<TestGenerator>(),
                                              timeout, logger);
}

// Calls `method` on the server's root object.
inline ostrim::DataPtr Call(CApiClientInvoker& invoker, const std::string& method,
                            const std::map<std::string, std::string>& attrs = {}) {
    return invoker.Invoke(Request(invoker, invoker.GetRootHandle(), method, attrs));
}

}  // namespace ostrim_test

#endif
