// Shared by the pool tests: the pool server, endpoints of it, calls through
// any invoker, and the children of this process as /proc shows them.
#ifndef OSTRIM_TESTS_POOLTESTSUPPORT_H
#define OSTRIM_TESTS_POOLTESTSUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// Waits, within a generous limit, for what the pool does in its own threads.
bool WaitFor(const std::function<bool()>& done);

// The servers of every endpoint that are up.
std::size_t Alive(const ostrim::CServerPool& pool);

ostrim::CServerPool::Options OptionsOf(std::vector<ostrim::CServerPool::Endpoint> endpoints);

// Create returns once one server answers; this waits for them all.
std::shared_ptr<ostrim::CServerPool> RunningPool(const ostrim::CServerPool::Options& options);

// A path in the test's temporary directory, unique to this process.
std::string TempPath(const std::string& name);

struct Child {
    pid_t pid;
    char state;  // as /proc/<pid>/stat gives it: 'Z' for ended, not reaped
};
// The children of this process, running or not yet reaped.
std::vector<Child> Children();

}  // namespace ostrim_test

#endif
