// One server executable shared by several threads: each Invoke is one
// exchange, so answers never cross; the proxies and trees stay per thread.
#include <csignal>
#include <iostream>
#include <thread>
#include <vector>

#include "calculator/CalculatorApi.h"
#include "ostrim/ApiClientInvoker.h"

int main() {
    std::cout
        << "threads: four threads sharing one server executable through one invoker, each with "
           "its own proxy"
        << std::endl;
    std::signal(SIGPIPE, SIG_IGN);
    auto invoker = CApiClientInvoker::CreateByProcess(
        CALCULATOR_SERVER_PATH, {}, std::make_shared<calculator::CalculatorGenerator>(),
        std::chrono::seconds(10), nullptr);

    std::vector<std::thread> threads;
    std::vector<std::int64_t> sums(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            calculator::CalculatorProxy calc(invoker, invoker->GetRootHandle());
            for (int i = 0; i < 100; ++i) sums[t] += calc.Add(t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) {
        std::cout << "threads: thread " << t << " summed " << sums[t] << "\n";
    }
    return invoker->IsBroken() ? 1 : 0;
}
