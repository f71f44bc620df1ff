// Calls the Calculator server as a child process over the process transport.
#include <csignal>
#include <iostream>

#include "calculator/CalculatorApi.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/ApiException.h"

int main() {
    std::cout
        << "process: the Calculator's proxy calling its server executable, started as a child "
           "process and spoken to over its standard input and output"
        << std::endl;
    // A server that dies must surface as an exception from Invoke, not end
    // this program through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    auto invoker = CApiClientInvoker::CreateByProcess(
        CALCULATOR_SERVER_PATH, {}, std::make_shared<calculator::CalculatorGenerator>(),
        std::chrono::seconds(10), nullptr);
    calculator::CalculatorProxy calc(invoker, invoker->GetRootHandle());

    std::cout << "process: 2 + 3 = " << calc.Add(2, 3) << "\n";
    std::cout << "process: 84 / 2 = " << calc.Divide(84, 2) << "\n";
    std::cout << "process: Echo -> " << calc.Echo("<hello & goodbye>") << "\n";
    try {
        calc.Divide(1, 0);
        std::cout << "process: Divide(1, 0) unexpectedly succeeded\n";
        return 1;
    } catch (const calculator::CalculatorError& e) {
        std::cout << "process: Divide(1, 0) threw CalculatorError: " << e.what() << "\n";
    }
    std::uint64_t released = 0;
    {
        auto counter = calc.CreateCounter();
        released = counter->Handle();
        counter->Increment(5);
        std::cout << "process: counter -> " << counter->Increment(2) << "\n";
    }  // "__dtr" releases the counter in the server
    try {
        calculator::CounterProxy stale(invoker, released);
        stale.Increment(1);
        std::cout << "process: the released counter still answered\n";
        return 1;
    } catch (const std::exception& e) {
        std::cout << "process: the released counter is gone: " << e.what() << "\n";
    }

    // Stop ends the server now, whoever else holds the invoker (the proxy
    // does); every later call fails and says why.
    invoker->Stop();
    try {
        calc.Add(1, 1);
        std::cout << "process: a call after Stop still answered\n";
        return 1;
    } catch (const std::exception& e) {
        // The exception and every cause nested in it, on one line.
        std::cout << "process: after Stop: " << ostrim::DescribeException(e) << "\n";
    }
    return 0;
}
