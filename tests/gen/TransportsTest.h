// The transports test: one body of calls on the all-features interface, run
// over every way a client reaches a server. Each case makes a Connection;
// the body sees only invokers and handles.
#ifndef OSTRIM_TESTS_GEN_TRANSPORTSTEST_H
#define OSTRIM_TESTS_GEN_TRANSPORTSTEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "ostrim/IInvoker.h"
#include "ostrim/ServerPool.h"

namespace ostrim_test {

// What one case hands to the body. Members go in reverse order, so the
// invokers go before the pool, lease or library that they reach.
struct Connection {
    // Whatever must outlive the invokers (a loaded library, test hosts).
    std::shared_ptr<void> keep;
    std::shared_ptr<ostrim::CServerPool> pool;
    std::unique_ptr<ostrim::CServerPool::Lease> lease;
    // Stateless calls.
    ostrim::InvokerPtr invoker;
    std::uint64_t root = 0;
    // Calls that make objects: the same as above but for a pool, where they
    // go to a leased server.
    ostrim::InvokerPtr objectInvoker;
    std::uint64_t objectRoot = 0;
    // The server runs on the caller's thread and sees its call scope.
    bool sameThread = false;
    // Set when the case cannot run here, with the reason.
    std::string skip;
};

struct Transport {
    const char* name;
    std::function<Connection()> connect;
};

class TransportsTest : public testing::TestWithParam<Transport> {};

inline void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

inline std::string TransportName(const testing::TestParamInfo<Transport>& info) {
    return info.param.name;
}

// For the child-process, pool and remote cases.
const std::string& ServerPath();

}  // namespace ostrim_test

#endif
