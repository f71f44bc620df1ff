// Servers on a Slurm test cluster (a controller and one slurmd in a network
// namespace, made by tests/cluster/slurmcluster.sh; needs root) through
// SlurmLauncher:
//   SrunTrue          - the floor: `srun ... true`, a job of its own
//   SrunTrueStep      - `srun --jobid=<job> ... true`, a step of an allocation
//   Start             - CApiClientInvoker::CreateByProcess of the bench
//                       server as a job of its own (srun, handshake, finding
//                       the job for the log) and its destruction (stop, exit,
//                       reap)
//   StartStep         - the same as a step of an allocation
//   Call              - one small call (Echo) through the step's relay
//   CallLocal         - the same call to a server started here
// Each start ends with its ratio to the matching `srun true`, the call with
// its ratio to the local one.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LaunchedServer.h"
#include "RatioReporter.h"
#include "TestCluster.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/Launcher.h"

extern char** environ;

namespace {

std::string job;  // the allocation the step cases run in

ostrim::SlurmTarget Target(bool step) {
    ostrim::SlurmTarget target;
    if (step) target.jobId = job;
    return target;
}

std::shared_ptr<CApiClientInvoker> StartServer(const ostrim::Launcher& launcher) {
    return ostrim_bench::StartServer(BENCH_SERVER_PATH, launcher);
}

void RunTrue(benchmark::State& state, bool step) {
    std::vector<std::string> line = ostrim::SlurmLauncher(Target(step))("true", {});
    std::vector<char*> argv;
    for (auto& word : line) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("posix_spawnp");
            return;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        if (status != 0) state.SkipWithError("srun true failed");
    }
}

void BM_SrunTrue(benchmark::State& state) { RunTrue(state, false); }
void BM_SrunTrueStep(benchmark::State& state) { RunTrue(state, true); }

void RunStart(benchmark::State& state, bool step) {
    const ostrim::Launcher launcher = ostrim::SlurmLauncher(Target(step));
    for (auto _ : state) StartServer(launcher);
}

void BM_Start(benchmark::State& state) { RunStart(state, false); }
void BM_StartStep(benchmark::State& state) { RunStart(state, true); }

using ostrim_bench::RunCall;

void BM_Call(benchmark::State& state) {
    RunCall(state, StartServer(ostrim::SlurmLauncher(Target(true))));
}
void BM_CallLocal(benchmark::State& state) { RunCall(state, StartServer(ostrim::Launcher())); }

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    ostrim_test::TestCluster cluster(1);
    if (!cluster.SkipReason().empty()) {
        std::printf("skipped: %s\n", cluster.SkipReason().c_str());
        return 0;
    }
    cluster.Tool({"salloc", "--no-shell", "--nodes=1"});
    job = cluster.Tool({"squeue", "--noheader", "--format=%i"});
    job = job.substr(0, job.find('\n'));
    benchmark::RegisterBenchmark("SrunTrue", BM_SrunTrue)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("SrunTrueStep", BM_SrunTrueStep)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("Start", BM_Start)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("StartStep", BM_StartStep)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("Call", BM_Call)->UseRealTime()->MinTime(1);
    benchmark::RegisterBenchmark("CallLocal", BM_CallLocal)->UseRealTime()->MinTime(1);
    ostrim_bench::RatioReporter reporter("ratio (real time):", {{"Start", "SrunTrue"},
                                                                {"StartStep", "SrunTrueStep"},
                                                                {"SrunTrueStep", "SrunTrue"},
                                                                {"Call", "CallLocal"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    cluster.Tool({"scancel", job});
    benchmark::Shutdown();
    return 0;
}
