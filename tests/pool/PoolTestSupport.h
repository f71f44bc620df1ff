// Shared by the pool tests: the pool server, endpoints of it, calls through
// any invoker, and the children of this process as /proc shows them.
#ifndef OSTRIM_TESTS_POOLTESTSUPPORT_H
#define OSTRIM_TESTS_POOLTESTSUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ostrim/ostrim.h"

namespace ostrim_test {

inline std::string PoolServerPath() { return POOL_TEST_SERVER_PATH; }

// `servers` processes of the pool server in `mode` (its arguments after it).
ostrim::CServerPool::Endpoint PoolEndpoint(const std::string& name, std::size_t servers,
                                           const std::vector<std::string>& args = {"serve"});

// A request to `handle`, "__method" `method`, the attributes given.
ostrim::DataPtr PoolRequest(ostrim::IInvoker& invoker, std::uint64_t handle,
                            const std::string& method,
                            const std::map<std::string, std::string>& attrs = {});

// Calls and turns error entries into a failure of the test.
ostrim::DataPtr PoolCall(ostrim::IInvoker& invoker, std::uint64_t handle, const std::string& method,
                         const std::map<std::string, std::string>& attrs = {});

struct Child {
    pid_t pid;
    char state;  // as /proc/<pid>/stat gives it: 'Z' for ended, not reaped
};
// The children of this process, running or not yet reaped.
std::vector<Child> Children();

}  // namespace ostrim_test

#endif
