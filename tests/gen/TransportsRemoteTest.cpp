// The remote case of the transports test: the server on a test host (a
// network namespace with its own sshd, made by the remote tests' fixture),
// started through SshLauncher. Skipped with the reason where hosts cannot be
// made.
#include "TestHosts.h"
#include "TransportsTest.h"
#include "allfeatures.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/Launcher.h"

namespace ostrim_test {
namespace {

Connection OverSsh() {
    Connection c;
    auto hosts = std::make_shared<TestHosts>(1);
    if (!hosts->SkipReason().empty()) {
        c.skip = hosts->SkipReason();
        return c;
    }
    CApiClientInvoker::Options options;
    options.launcher = ostrim::SshLauncher(hosts->Target(hosts->Hosts().front()));
    auto invoker = CApiClientInvoker::CreateByProcess(
        ServerPath(), {}, gentest::all::AllFeatures::ExceptionGenerator(), options);
    c.keep = hosts;
    c.root = c.objectRoot = invoker->GetRootHandle();
    c.invoker = c.objectInvoker = invoker;
    return c;
}

INSTANTIATE_TEST_SUITE_P(Remote, TransportsTest, testing::Values(Transport{"Ssh", OverSsh}),
                         TransportName);

}  // namespace
}  // namespace ostrim_test
