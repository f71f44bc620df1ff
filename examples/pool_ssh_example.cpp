// A pool over hosts reached with ssh: two calculator servers on each host
// named on the command line, with the ssh_config to use first
//   pool_ssh_example SSH_CONFIG HOST...
// The server must be at the same path on every host. A host that stops
// answering fails only the calls in flight on it; the others carry the rest,
// and its servers are started again once it answers.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "calculator/CalculatorApi.h"
#include "ostrim/Launcher.h"
#include "ostrim/ServerPool.h"

int main(int argc, char** argv) {
    std::cout
        << "pool over ssh: two servers on each host named on the command line, sharing the calls "
           "and carrying on when a host stops answering"
        << std::endl;
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 3) {
        std::cerr << "usage: pool_ssh_example SSH_CONFIG HOST...\n";
        return 2;
    }

    ostrim::CServerPool::Options options;
    for (int i = 2; i < argc; ++i) {
        ostrim::SshTarget target;
        target.host = argv[i];
        target.configFile = argv[1];
        target.keepAlive = 2;  // a dead link ends its calls within ~8 s

        ostrim::CServerPool::Endpoint endpoint;
        endpoint.name = target.host;
        endpoint.path = CALCULATOR_SERVER_PATH;
        endpoint.servers = 2;
        endpoint.options.launcher = ostrim::SshLauncher(target);
        // Longer than ssh's connect timeout (10 s by default), so that a slow
        // or refused connection ends with ssh's reason, not by this limit.
        endpoint.options.timeout = std::chrono::seconds(20);
        options.endpoints.push_back(endpoint);
    }
    options.generator = std::make_shared<calculator::CalculatorGenerator>();
    options.maxRestartBackoff = std::chrono::seconds(5);  // retry a lost host often
    auto pool = ostrim::CServerPool::Create(options);

    calculator::CalculatorProxy calc(pool, pool->GetRootHandle());
    std::int64_t sum = 0;
    for (int i = 0; i < 20; ++i) sum += calc.Add(i, 1);
    std::cout << "pool over ssh: summed " << sum << "\n";
    for (const auto& endpoint : pool->GetStats())
        std::cout << "pool over ssh: " << endpoint.name << " answered " << endpoint.calls << "\n";
    return 0;
}
