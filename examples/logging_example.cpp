// Loggers and the call tracer around a server executable: library log lines
// to stderr or syslog, and one line per call.
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>

#include "calculator/CalculatorApi.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/FunctionLogger.h"
#include "ostrim/StreamLogger.h"
#include "ostrim/TracingInvoker.h"

namespace {

// A bridge to syslog that keeps only errors.
ostrim::LoggerPtr SyslogErrors() {
    return std::make_shared<ostrim::CFunctionLogger>(
        nullptr,  // Info dropped
        [](const std::string& text, const std::exception& e) {
            syslog(LOG_ERR, "%s: %s", text.c_str(), e.what());
        });
}

// A bridge to an ostream with a level filter of the program's own.
ostrim::LoggerPtr ClogAtLevel(bool verbose) {
    return std::make_shared<ostrim::CFunctionLogger>(
        [verbose](const std::string& text) {
            if (verbose) std::clog << "ostrim: " << text << "\n";
        },
        [](const std::string& text, const std::exception& e) {
            std::clog << "ostrim error: " << text << ": " << e.what() << "\n";
        });
}

// Every library line, timestamped, on stderr.
ostrim::LoggerPtr Stderr() { return std::make_shared<ostrim::CStreamLogger>(STDERR_FILENO); }

}  // namespace

// logging_example [--verbose | --syslog]: every line on stderr, or errors
// to syslog; by default errors only, on std::clog.
int main(int argc, char** argv) {
    std::cout
        << "logging: one trace line per call around a server executable; the library's own log "
           "lines go to stderr (--verbose), to syslog (--syslog) or, errors only, to std::clog"
        << std::endl;
    std::signal(SIGPIPE, SIG_IGN);
    const std::string choice = argc > 1 ? argv[1] : "";
    ostrim::LoggerPtr logger = choice == "--verbose"  ? Stderr()
                               : choice == "--syslog" ? SyslogErrors()
                                                      : ClogAtLevel(false);

    auto server = CApiClientInvoker::CreateByProcess(
        CALCULATOR_SERVER_PATH, {}, std::make_shared<calculator::CalculatorGenerator>(),
        std::chrono::seconds(10), logger);
    auto traced =
        std::make_shared<ostrim::CTracingInvoker>(server, [](const ostrim::CallTrace& call) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(call.duration).count();
            std::cout << "logging: " << call.method << " took " << us << " us"
                      << (call.error.empty() ? "" : ", " + call.error) << "\n";
        });
    calculator::CalculatorProxy calc(traced, server->GetRootHandle());
    // The call before the line: the tracer prints its own line while it runs.
    const std::int64_t sum = calc.Add(2, 3);
    std::cout << "logging: 2 + 3 = " << sum << "\n";
    try {
        calc.Divide(1, 0);
    } catch (const calculator::CalculatorError&) {
    }
    return 0;
}
