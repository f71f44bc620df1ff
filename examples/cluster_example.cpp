// Servers on a Slurm cluster. Without arguments it prints the srun lines
// that SlurmLauncher makes; with "pool N" (run on a cluster's login node,
// the calculator server on the shared file system) it obtains an allocation
// of N nodes, spreads a pool of calculator servers over it and calls them.
#include <csignal>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "calculator/CalculatorApi.h"
#include "ostrim/Launcher.h"
#include "ostrim/ServerPool.h"
#include "ostrim/SlurmAllocation.h"

namespace {

void Print(const std::string& what, const ostrim::Launcher& launcher) {
    std::cout << what << ":";
    for (const auto& word : launcher("/opt/calc/bin/calculator_server", {"--mode", "strict"}))
        std::cout << " " << word;
    std::cout << "\n";
}

int RunPool(int nodes) {
    ostrim::SlurmTarget target;
    target.partition = "compute";
    target.timeLimit = std::chrono::minutes(60);  // each allocation's limit
    target.memory = "2G";
    auto allocation = ostrim::SlurmAllocation::Create(target, nodes, std::chrono::seconds(120));

    ostrim::CServerPool::Endpoint cluster;
    cluster.name = "cluster";
    cluster.path = CALCULATOR_SERVER_PATH;
    cluster.servers = 2 * static_cast<std::size_t>(nodes);  // spread over the nodes
    cluster.options.launcher = allocation->GetLauncher();
    cluster.options.timeout = std::chrono::seconds(30);
    cluster.retireMargin = std::chrono::minutes(5);  // moved ahead of the limit
    ostrim::CServerPool::Options options;
    options.endpoints = {cluster};
    options.generator = std::make_shared<calculator::CalculatorGenerator>();
    auto pool = ostrim::CServerPool::Create(options);

    std::vector<std::thread> threads;
    std::vector<std::int64_t> sums(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            calculator::CalculatorProxy calc(pool, pool->GetRootHandle());
            for (int i = 0; i < 100; ++i) sums[t] += calc.Add(t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    std::cout << "cluster: thread 3 summed " << sums[3] << " on";
    for (const auto& node : allocation->Nodes()) std::cout << " " << node;
    std::cout << "\n";
    return 0;  // the pool stops its servers, then the allocation is cancelled
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 2 && std::string(argv[1]) == "pool") return RunPool(std::stoi(argv[2]));
    std::cout << "cluster: the srun command lines that SlurmLauncher makes for a server, as a job "
                 "of its own and as a step of a job; this only builds and prints them, it starts "
                 "nothing\n";

    ostrim::SlurmTarget target;
    target.partition = "gpu";
    target.timeLimit = std::chrono::minutes(30);
    target.gpus = "1";
    target.options = {"--exclusive"};
    Print("job", ostrim::SlurmLauncher(target));

    ostrim::SlurmTarget step;
    step.jobId = "4242";  // an allocation's job: each server is a step of it
    Print("step", ostrim::SlurmLauncher(step));
    return 0;
}
