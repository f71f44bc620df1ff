// One call to the root object of a launch_test_server, for the launcher
// tests here and on test hosts.
#ifndef OSTRIM_TESTS_LAUNCH_LAUNCHCALL_H
#define OSTRIM_TESTS_LAUNCH_LAUNCHCALL_H

#include <map>
#include <string>

#include "ostrim/ApiClientInvoker.h"

namespace ostrim_test {

// Calls `method` with `attrs` as arguments and returns the response.
inline ostrim::DataPtr Call(CApiClientInvoker& invoker, const std::string& method,
                            const std::map<std::string, std::string>& attrs = {}) {
    ostrim::DataPtr request = invoker.CreateContainer();
    request->SetAttr("__handle", std::to_string(invoker.GetRootHandle()));
    request->SetAttr("__method", method);
    for (const auto& attr : attrs) request->SetAttr(attr.first, attr.second);
    return invoker.Invoke(request);
}

}  // namespace ostrim_test

#endif
