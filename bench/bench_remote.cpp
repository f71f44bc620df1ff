// Servers on a test host (a network namespace with its own sshd, made by
// tests/remote/testhosts.sh; needs root) through SshLauncher:
//   SshTrue          - the floor: `ssh host true`, a connection of its own
//   SshTrueShared    - `ssh host true` over a warm shared connection
//   Start            - CApiClientInvoker::CreateByProcess of the bench
//                      server on the host (connect, start, handshake) and
//                      its destruction (stop, remote exit, reap)
//   StartShared      - the same over a warm shared connection
//   Call             - one small call (Echo) to a server on the host
//   CallShared       - the same, the server started over a shared connection
//   CallLocal        - the same call to a server started here, for scale
// Each ends with its ratio to SshTrue; then a shared start to a shared
// `ssh host true`, the start without sharing to the one with it, and the
// remote calls to the local one.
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
#include "TestHosts.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/Launcher.h"

extern char** environ;

namespace {

ostrim_test::TestHosts* hosts = nullptr;

ostrim::SshTarget Target(bool shared) {
    ostrim::SshTarget target = hosts->Target(hosts->Hosts().front());
    target.keepAlive = 5;
    target.shareConnection = shared;
    return target;
}

// One shared connection for every shared case, kept warm between them.
ostrim::Launcher& SharedLauncher() {
    static ostrim::Launcher launcher = ostrim::SshLauncher(Target(true));
    return launcher;
}

std::shared_ptr<CApiClientInvoker> StartServer(const ostrim::Launcher& launcher) {
    return ostrim_bench::StartServer(BENCH_SERVER_PATH, launcher);
}

void RunTrue(benchmark::State& state, const ostrim::Launcher& launcher) {
    // The launcher's own command line, with `true` for the server.
    std::vector<std::string> line = launcher("true", {});
    std::vector<char*> argv;
    for (auto& word : line) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawnp(&pid, "ssh", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("posix_spawnp");
            return;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        if (status != 0) state.SkipWithError("ssh host true failed");
    }
}

void BM_SshTrue(benchmark::State& state) { RunTrue(state, ostrim::SshLauncher(Target(false))); }
void BM_SshTrueShared(benchmark::State& state) {
    StartServer(SharedLauncher());  // the connection is up before timing
    RunTrue(state, SharedLauncher());
}

void RunStart(benchmark::State& state, const ostrim::Launcher& launcher) {
    for (auto _ : state) StartServer(launcher);
}

void BM_Start(benchmark::State& state) { RunStart(state, ostrim::SshLauncher(Target(false))); }
void BM_StartShared(benchmark::State& state) {
    StartServer(SharedLauncher());
    RunStart(state, SharedLauncher());
}

using ostrim_bench::RunCall;

void BM_Call(benchmark::State& state) {
    RunCall(state, StartServer(ostrim::SshLauncher(Target(false))));
}
void BM_CallShared(benchmark::State& state) { RunCall(state, StartServer(SharedLauncher())); }
void BM_CallLocal(benchmark::State& state) { RunCall(state, StartServer(ostrim::Launcher())); }

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    ostrim_test::TestHosts testHosts(1);
    if (!testHosts.SkipReason().empty()) {
        std::printf("skipped: %s\n", testHosts.SkipReason().c_str());
        return 0;
    }
    hosts = &testHosts;
    benchmark::RegisterBenchmark("SshTrue", BM_SshTrue)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("SshTrueShared", BM_SshTrueShared)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("Start", BM_Start)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("StartShared", BM_StartShared)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("Call", BM_Call)->UseRealTime()->MinTime(1);
    benchmark::RegisterBenchmark("CallShared", BM_CallShared)->UseRealTime()->MinTime(1);
    benchmark::RegisterBenchmark("CallLocal", BM_CallLocal)->UseRealTime()->MinTime(1);
    ostrim_bench::RatioReporter reporter(
        "ratio (to `ssh host true` on a connection of its own, real time):",
        {{"SshTrueShared", "SshTrue"},
         {"Start", "SshTrue"},
         {"StartShared", "SshTrue"},
         {"Call", "SshTrue"},
         {"CallShared", "SshTrue"},
         {"CallLocal", "SshTrue"},
         {"StartShared", "SshTrueShared"},
         {"Start", "StartShared"},
         {"Call", "CallLocal"},
         {"CallShared", "CallLocal"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    SharedLauncher() = nullptr;  // ends the shared connection while the host is up
    benchmark::Shutdown();
    return 0;
}
