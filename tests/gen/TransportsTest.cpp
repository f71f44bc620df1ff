// The cases of the transports test that run on this machine alone: in
// process, across a shared library, a child process and a pool.
#include "TransportsTest.h"
#include "AllFeaturesImpl.h"
#include "AllFeaturesPlugin.h"
#include "DllTestUtil.h"
#include "MessageOf.h"
#include "SignalDisposition.h"
#include "allfeatures.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/ApiDllWrap.h"
#include "ostrim/InProcInvokerImpl.h"
#include "ostrim/TimeoutException.h"

namespace ostrim_test {
namespace {

namespace all = gentest::all;

// One server takes both kinds of calls, so both invokers and both handles are the same. sameThread
// makes the body expect the method's deadline to be visible, where the other cases expect -1.
Connection InProcess() {
    Connection c;
    auto invoker = std::make_shared<ostrim::InProcInvokerImpl>(
        gentest_impl::MakeRoot(), gentest_impl::Serializer(),
        all::AllFeatures::ExceptionGenerator());
    c.root = c.objectRoot = invoker->GetRootHandle();
    c.invoker = c.objectInvoker = invoker;
    c.sameThread = true;
    return c;
}

Connection SharedLibrary() {
    Connection c;
    auto library = std::make_shared<LoadedLibrary>(ALLFEATURES_PLUGIN_PATH);
    auto open = library->Symbol<allfeatures_plugin_open_t>("allfeatures_plugin_open");
    const _ostrim_vtable_t* table = nullptr;
    const _ostrim_handle_t* handle = nullptr;
    // Stops before the table and handle are used, as they may still be null after a failed open.
    if (open(&table, &handle) != 0) throw std::runtime_error("the plugin did not open");
    auto invoker = std::make_shared<ostrim::InvokerDllWrap>(table, handle,
                                                            all::AllFeatures::ExceptionGenerator());
    // The table's functions live in the library, so it must stay loaded while the invoker exists.
    // As keep is the first member of Connection, it is destroyed last.
    c.keep = library;
    c.root = c.objectRoot = invoker->GetRootHandle();
    c.invoker = c.objectInvoker = invoker;
    return c;
}

Connection ChildProcess() {
    Connection c;
    auto invoker = CApiClientInvoker::CreateByProcess(
        ServerPath(), {}, all::AllFeatures::ExceptionGenerator(), CApiClientInvoker::Options());
    c.root = c.objectRoot = invoker->GetRootHandle();
    c.invoker = c.objectInvoker = invoker;
    return c;
}

// The one case where the two invokers differ. The body expects NewCell through the pool itself to
// be refused, and makes its Cells through the lease, so that later calls on them reach the server
// that holds them.
Connection Pool() {
    Connection c;
    ostrim::CServerPool::Options options;
    ostrim::CServerPool::Endpoint endpoint;
    endpoint.path = ServerPath();
    // One for the lease, one for the stateless calls meanwhile.
    endpoint.servers = 2;
    options.endpoints.push_back(endpoint);
    options.generator = all::AllFeatures::ExceptionGenerator();
    c.pool = ostrim::CServerPool::Create(options);
    // The lease sits in the Connection, so it lasts as long as the body's calls and is given back
    // before the pool pointer goes.
    c.lease = std::make_unique<ostrim::CServerPool::Lease>(c.pool->Acquire());
    c.invoker = c.pool;
    c.root = c.pool->GetRootHandle();
    c.objectInvoker = c.lease->GetInvoker();
    c.objectRoot = c.lease->GetRootHandle();
    return c;
}

// A method's own deadline bounds a call that the process transport carries:
// with no limit of the invoker's, only it ends a call to a hung server.
TEST(TransportsDeadline, AMethodsOwnDeadlineEndsACallToAHungServer) {
    // Writing to a child that has gone raises SIGPIPE, which by default ends the whole test
    // process.
    IgnoreSigpipe ignore;
    CApiClientInvoker::Options options;
    options.timeout = std::chrono::seconds(0);  // none
    options.stopGrace = std::chrono::milliseconds(0);
    auto invoker = CApiClientInvoker::CreateByProcess(
        ServerPath(), {}, all::AllFeatures::ExceptionGenerator(), options);
    all::AllFeaturesProxy api(invoker, invoker->GetRootHandle());
    EXPECT_EQ(MessageOf<ostrim::io::event::CTimeoutException>([&] { api.Stall(600000); }),
              "Timeout exceeded.");
}

// Registers the functions without calling them: the body calls connect itself, so a case that
// cannot connect fails alone. The names become part of the test names, as in
// Local/TransportsTest.EveryFeature/Pool, and must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Local, TransportsTest,
                         testing::Values(Transport{"InProcess", InProcess},
                                         Transport{"SharedLibrary", SharedLibrary},
                                         Transport{"ChildProcess", ChildProcess},
                                         Transport{"Pool", Pool}),
                         TransportName);

}  // namespace
}  // namespace ostrim_test
