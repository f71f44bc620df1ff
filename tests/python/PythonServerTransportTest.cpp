// The transports test's body, the C++ client with the generated proxies,
// against the all-features server written in Python on the generated module
// (allfeatures_server.py), as a child process.
#include "TransportsTest.h"
#include "allfeatures.h"
#include "ostrim/ApiClientInvoker.h"

namespace ostrim_test {
namespace {

Connection PythonServer() {
    Connection c;
    ::CApiClientInvoker::Options options;
    options.environment["PYTHONPATH"] = PYTHON_MODULE_PATH;
    options.timeout = std::chrono::seconds(30);
    auto invoker = ::CApiClientInvoker::CreateByProcess(
        PYTHON3_PATH, {"-B", PYTHON_ALLFEATURES_SERVER},
        gentest::all::AllFeatures::ExceptionGenerator(), options);
    c.root = c.objectRoot = invoker->GetRootHandle();
    c.invoker = c.objectInvoker = invoker;
    return c;
}

INSTANTIATE_TEST_SUITE_P(Python, TransportsTest,
                         testing::Values(Transport{"ChildProcess", PythonServer}), TransportName);

}  // namespace
}  // namespace ostrim_test
