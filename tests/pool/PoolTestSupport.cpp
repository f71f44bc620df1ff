/*
 * Builds pools of the test server, sends requests through any invoker and watches what follows. A
 * test usually goes from PoolEndpoint through OptionsOf to RunningPool, then calls with PoolCall;
 * WaitFor polls until the pool's own threads have caught up. Children reads /proc instead of
 * asking the pool, so it also shows processes the pool no longer reports.
 */
#include "PoolTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

#include "ProcFile.h"

namespace ostrim_test {

ostrim::CServerPool::Endpoint PoolEndpoint(const std::string& name, std::size_t servers,
                                           const std::vector<std::string>& args) {
    ostrim::CServerPool::Endpoint endpoint;
    endpoint.name = name;
    endpoint.path = PoolServerPath();
    endpoint.args = args;
    endpoint.servers = servers;
    endpoint.options.timeout = std::chrono::seconds(30);
    return endpoint;
}

ostrim::DataPtr PoolRequest(ostrim::IInvoker& invoker, std::uint64_t handle,
                            const std::string& method,
                            const std::map<std::string, std::string>& attrs) {
    ostrim::DataPtr request = invoker.CreateContainer();
    request->SetAttr("__handle", std::to_string(handle));
    request->SetAttr("__method", method);
    for (const auto& [name, value] : attrs) request->SetAttr(name, value);
    return request;
}

ostrim::DataPtr PoolCall(ostrim::IInvoker& invoker, std::uint64_t handle, const std::string& method,
                         const std::map<std::string, std::string>& attrs) {
    ostrim::DataPtr response = invoker.Invoke(PoolRequest(invoker, handle, method, attrs));
    // These do not end the test: the caller still gets the response, even one that carries an
    // error.
    EXPECT_FALSE(response->HasSubObj("__api_internal_err")) << method;
    EXPECT_FALSE(response->HasSubObj("__exception_obj")) << method;
    return response;
}

// Asks at least once, then every 10 ms for about 20 s. A timeout only returns false, so the caller
// must check the result.
bool WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::size_t Alive(const ostrim::CServerPool& pool) {
    std::size_t alive = 0;
    for (const auto& entry : pool.GetStats()) alive += entry.alive;
    return alive;
}

ostrim::CServerPool::Options OptionsOf(std::vector<ostrim::CServerPool::Endpoint> endpoints) {
    ostrim::CServerPool::Options options;
    options.endpoints = std::move(endpoints);
    return options;
}

std::shared_ptr<ostrim::CServerPool> RunningPool(const ostrim::CServerPool::Options& options) {
    auto pool = ostrim::CServerPool::Create(options);
    std::size_t servers = 0;
    // Endpoints of 2 and 1 servers make 3. One that can never start keeps the count short, so such
    // pools need Create and a wait of their own.
    for (const auto& endpoint : options.endpoints) servers += endpoint.servers;
    EXPECT_TRUE(WaitFor([&] { return Alive(*pool) == servers; }));
    return pool;
}

// The same name gives the same path throughout a process, so tests that share one must use
// different names.
std::string TempPath(const std::string& name) {
    return testing::TempDir() + "pool_" + std::to_string(::getpid()) + "_" + name;
}

std::vector<Child> Children() {
    std::vector<Child> children;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = ReadProcFile((entry.path() / "stat").string());
        // The process name stands in parentheses and may itself hold spaces or ')'. Cutting at the
        // last one turns "7 (a) b) S 5" into " S 5": state S, parent 5.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;  // gone meanwhile
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        if (parent == self) children.push_back({static_cast<pid_t>(std::stol(name)), state});
    }
    return children;
}

}  // namespace ostrim_test
