// Starting a server executable with an options struct: environment, working
// directory, grace period, stderr tail and logger, besides the time limit.
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "calculator/CalculatorApi.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/StreamLogger.h"

int main() {
    std::cout
        << "options: a server started with an options struct (environment, working directory, "
           "grace period, stderr tail, logger); the timestamped lines that follow are the "
           "library's log at Info level, on stderr"
        << std::endl;
    std::signal(SIGPIPE, SIG_IGN);

    CApiClientInvoker::Options options;
    options.timeout = std::chrono::seconds(10);
    options.environment = {{"CALCULATOR_MODE", "strict"}};  // on top of ours
    options.workingDirectory = "/tmp";
    options.stopGrace = std::chrono::milliseconds(2000);
    options.errorTail = 64 * 1024;
    options.logger = std::make_shared<ostrim::CStreamLogger>(STDERR_FILENO);
    auto invoker = CApiClientInvoker::CreateByProcess(
        CALCULATOR_SERVER_PATH, {}, std::make_shared<calculator::CalculatorGenerator>(), options);

    calculator::CalculatorProxy calc(invoker, invoker->GetRootHandle());
    std::cout << "options: started in " << options.workingDirectory
              << ", 2 + 3 = " << calc.Add(2, 3) << "\n";
    return 0;
}
