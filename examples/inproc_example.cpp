// Calls the Calculator server through the in-process transport.
#include <cstring>
#include <iostream>

#include "calculator/CalculatorApi.h"

int main() {
    std::cout
        << "in-process: the Calculator's proxy calling its server in this process, with no child "
           "process between them"
        << std::endl;
    // Built against one version's headers, running with another's library?
    if (std::strcmp(ostrim::Version(), OSTRIM_VERSION_STRING) != 0) {
        std::cerr << "headers " << OSTRIM_VERSION_STRING << ", library " << ostrim::Version()
                  << "\n";
        return 1;
    }
    // Stub, serializer and generator form the error path: what the stub throws, the serializer
    // writes into the response and the generator throws again for the proxy's caller.
    auto invoker = std::make_shared<ostrim::InProcInvokerImpl>(
        std::make_shared<calculator::CalculatorStub>(),
        std::make_shared<calculator::CalculatorSerializer>(),
        std::make_shared<calculator::CalculatorGenerator>());
    calculator::CalculatorProxy calc(invoker, invoker->GetRootHandle());

    std::cout << "in-process: 2 + 3 = " << calc.Add(2, 3) << "\n";
    // The text holds characters that are markup in XML, to show that they come back unchanged.
    std::cout << "in-process: Echo -> " << calc.Echo("<hello & goodbye>") << "\n";
    try {
        calc.Divide(1, 0);
        // Reached only if no exception came, which counts as failure and exits with 1.
        std::cout << "in-process: Divide(1, 0) unexpectedly succeeded\n";
        return 1;
    } catch (const calculator::CalculatorError& e) {
        std::cout << "in-process: Divide(1, 0) threw CalculatorError: " << e.what() << "\n";
    }
    {
        // The proxy names a second server object with a handle of its own. Its total lasts between
        // calls: 5 first, then 5 + 2, so 7 is printed.
        auto counter = calc.CreateCounter();
        counter->Increment(5);
        std::cout << "in-process: counter -> " << counter->Increment(2) << "\n";
    }  // "__dtr" releases the counter on the server side
    return 0;
}
