// A pool of local calculator servers: stateless calls spread over them from
// several threads, a session on one server through a lease, and the pool's
// statistics.
#include <csignal>
#include <cstdint>
#include <iostream>
#include <thread>
#include <vector>

#include "calculator/CalculatorApi.h"
#include "ostrim/IdempotentCall.h"
#include "ostrim/ServerPool.h"

int main() {
    std::cout
        << "pool: four local servers in a pool: calls spread over them from several threads, a "
           "session on one through a lease, and the pool's statistics"
        << std::endl;
    std::signal(SIGPIPE, SIG_IGN);

    ostrim::CServerPool::Endpoint local;
    local.name = "local";
    local.path = CALCULATOR_SERVER_PATH;
    local.servers = 4;  // four processes, one call each at a time
    local.options.timeout = std::chrono::seconds(10);

    ostrim::CServerPool::Options options;
    options.endpoints = {local};
    options.generator = std::make_shared<calculator::CalculatorGenerator>();
    auto pool = ostrim::CServerPool::Create(options);  // returns once one server answers

    // Stateless calls: a proxy over the pool's root handle works unchanged;
    // each call goes to a free server.
    std::vector<std::thread> threads;
    std::vector<std::int64_t> sums(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            calculator::CalculatorProxy calc(pool, pool->GetRootHandle());
            for (int i = 0; i < 100; ++i) sums[t] += calc.Add(t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    std::cout << "pool: thread 3 summed " << sums[3] << "\n";

    // A call that does no harm when run twice, marked as the generated proxy
    // of an @idempotent method marks it: the pool may send it to another
    // server even after a server died under it.
    {
        ostrim::DataPtr request = pool->CreateContainer();
        request->SetAttr("__handle", std::to_string(pool->GetRootHandle()));
        request->SetAttr("__method", "Add");
        request->SetAttr("a", "2");
        request->SetAttr("b", "3");
        ostrim::CIdempotentCall mark(request);
        std::cout << "pool: 2 + 3 = " << pool->Invoke(request)->GetAttr("result") << "\n";
    }

    // A session: objects live on one server, so take one for a while.
    {
        ostrim::CServerPool::Lease lease = pool->Acquire();
        calculator::CalculatorProxy calc(lease.GetInvoker(), lease.GetRootHandle());
        auto counter = calc.CreateCounter();  // made on the leased server
        counter->Increment(5);
        std::cout << "pool: the leased counter reads " << counter->Increment(2) << "\n";
    }  // the counter is released, then the server goes back to the pool

    for (const auto& endpoint : pool->GetStats()) {
        std::cout << "pool: " << endpoint.name << ": " << endpoint.alive << " alive, "
                  << endpoint.calls << " calls, " << endpoint.failedCalls << " failed, "
                  << endpoint.restarts << " restarts\n";
    }
    return 0;  // destroying the pool stops every server at once
}
