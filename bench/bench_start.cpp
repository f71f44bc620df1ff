// Starting a child from a client of 0, 1 and 4 GiB of touched memory:
//   Process/N        - CProcess of /bin/true, then Wait
//   SpawnTrue/N      - the floor: posix_spawn of /bin/true with the same
//                      three pipes on its standard streams, then waitpid
//   Invoker/N        - CApiClientInvoker::CreateByProcess of the bench server
//                      (start, handshake) and its destruction (stop, reap)
//   SpawnServer/N    - the floor: posix_spawn of the same server with the
//                      same pipes, the 8-byte handshake, the stop frame,
//                      waitpid
// N is the client's size in GiB. The 4 GiB runs touch that much memory:
// restrict them with --benchmark_filter on a busy machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "RatioReporter.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/Process.h"

extern char** environ;

namespace {

// The client's size: one anonymous mapping, every page touched.
class Ballast {
public:
    void Resize(std::size_t gib) {
        if (gib == gib_) return;
        if (data_) ::munmap(data_, gib_ << 30);
        data_ = nullptr;
        gib_ = 0;
        if (gib == 0) return;
        void* data =
            ::mmap(nullptr, gib << 30, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED) throw std::runtime_error("no memory for the ballast");
        std::memset(data, 1, gib << 30);
        data_ = data;
        gib_ = gib;
    }

private:
    void* data_ = nullptr;
    std::size_t gib_ = 0;
};

Ballast ballast;

class NoGenerator : public ostrim::IApiExceptionGenerator {
public:
    void Generate(const ostrim::DataPtr&) const override {}
};

struct Pipes {
    int fds[3][2];  // stdin, stdout, stderr
    Pipes() {
        for (auto& pair : fds)
            if (::pipe2(pair, O_CLOEXEC) == -1) throw std::runtime_error("pipe2");
    }
    ~Pipes() {
        for (auto& pair : fds)
            for (int fd : pair)
                if (fd != -1) ::close(fd);
    }
    void CloseChildEnds() {
        for (int* fd : {&fds[0][0], &fds[1][1], &fds[2][1]}) {
            ::close(*fd);
            *fd = -1;
        }
    }
};

pid_t Spawn(const char* path, Pipes& pipes) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[0][0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[1][1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes.fds[2][1], 2);
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("posix_spawn");
    pipes.CloseChildEnds();
    return pid;
}

void Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

void BM_SpawnTrue(benchmark::State& state) {
    ballast.Resize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Pipes pipes;
        Reap(Spawn("/bin/true", pipes));
    }
}

void BM_Process(benchmark::State& state) {
    ballast.Resize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        CProcess process("/bin/true", {}, {}, nullptr);
        process.Wait();
    }
}

void BM_SpawnServer(benchmark::State& state) {
    ballast.Resize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Pipes pipes;
        const pid_t pid = Spawn(BENCH_SERVER_PATH, pipes);
        std::uint64_t handle = 0;
        if (::read(pipes.fds[1][0], &handle, sizeof handle) != sizeof handle)
            state.SkipWithError("no handshake");
        const std::uint32_t stop = 0;
        if (::write(pipes.fds[0][1], &stop, sizeof stop) != sizeof stop)
            state.SkipWithError("no stop");
        Reap(pid);
    }
}

void BM_Invoker(benchmark::State& state) {
    ballast.Resize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto invoker = CApiClientInvoker::CreateByProcess(BENCH_SERVER_PATH, {},
                                                          std::make_shared<NoGenerator>(),
                                                          std::chrono::seconds(60), nullptr);
        benchmark::DoNotOptimize(invoker->GetRootHandle());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ostrim_bench::RatioReporter::Pairs pairs;
    std::vector<double> goals;
    // Size by size, so that each size is allocated once.
    for (int gib : {0, 1, 4}) {
        const std::string size = "/" + std::to_string(gib);
        const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {
            {"SpawnTrue", BM_SpawnTrue},
            {"Process", BM_Process},
            {"SpawnServer", BM_SpawnServer},
            {"Invoker", BM_Invoker}};
        for (const auto& run : runs)
            benchmark::RegisterBenchmark(run.first, run.second)
                ->Arg(gib)
                ->Unit(benchmark::kMillisecond);
        pairs.emplace_back("Process" + size, "SpawnTrue" + size);
        pairs.emplace_back("Invoker" + size, "SpawnServer" + size);
        goals.insert(goals.end(), {1.5, 1.5});
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ostrim_bench::RatioReporter reporter("ratio (start / posix_spawn floor, real time):", pairs,
                                         goals);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
