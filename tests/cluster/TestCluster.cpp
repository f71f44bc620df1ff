/*
 * Runs a script, whose path is compiled in, in two ways: one long "serve" run holds the cluster up
 * while its standard input stays open, and short runs kill, revive or list nodes, tied to it by
 * the shared directory. The constructor reads the node list left in that directory, and later
 * calls pass those names back. Slurm's own tools go through a shell instead and find the cluster
 * by SLURM_CONF, which the constructor sets for the whole process.
 */
#include "TestCluster.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "TestHosts.h"

namespace ostrim_test {

namespace {

const char* const kScript = SLURMCLUSTER_SCRIPT;
std::atomic<int> runs{0};

std::vector<std::string> Lines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// A signal can interrupt the wait, which is then taken up again; any other error ends the loop,
// and the exit status is dropped.
void Reap(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

}  // namespace

TestCluster::TestCluster(int nodes) {
    // Process id and counter keep directories apart: process 4242 gets /tmp/ostrim-cluster-4242-0
    // first, then the same with -1.
    dir_ = "/tmp/ostrim-cluster-" + std::to_string(::getpid()) + "-" + std::to_string(runs++);
    skipReason_ = ServeFixture(kScript, {"serve", std::to_string(nodes), dir_}, "the test cluster",
                               &stdinFd_, &pid_);
    if (!skipReason_.empty()) return;
    ::setenv("SLURM_CONF", (dir_ + "/slurm.conf").c_str(), 1);
    std::ifstream list(dir_ + "/nodes");
    ClusterNode node;
    // Read only to step over the middle column of each line.
    std::string address;
    while (list >> node.name >> address >> node.ns) nodes_.push_back(node);
    if (static_cast<int>(nodes_.size()) != nodes)
        throw std::runtime_error("the fixture made the wrong nodes");
}

TestCluster::~TestCluster() {
    if (pid_ == -1) return;
    ::close(stdinFd_);  // the script removes everything, then ends
    // Comes after the close, since the script waits for its input to end and this could otherwise
    // block forever.
    Reap(pid_);
}

std::string TestCluster::Script(const std::vector<std::string>& args) const {
    std::string out;
    const int status = RunFixtureScript(kScript, args, &out, nullptr, nullptr);
    if (status != 0)
        throw std::runtime_error("slurmcluster.sh " + args.front() + " failed with " +
                                 std::to_string(status));
    return out;
}

void TestCluster::Kill(const ClusterNode& node) const { Script({"kill", dir_, node.name}); }
void TestCluster::Revive(const ClusterNode& node) const { Script({"revive", dir_, node.name}); }

std::vector<std::string> TestCluster::Leftovers(const ClusterNode& node) const {
    return Lines(Script({"pids", dir_, node.name}));
}

std::string TestCluster::Tool(const std::vector<std::string>& command) const {
    // Through sh: the fixture's runner starts a script by its path.
    std::string line;
    // Quoting keeps a word with spaces, such as "--format=%i %T %N", one argument.
    for (const auto& word : command) line += " " + ostrim::ShellQuote(word);
    std::string out;
    // With exec the status is the tool's own, and 2>&1 puts its error text into the exception
    // below.
    const int status =
        RunFixtureScript("/bin/sh", {"-c", "exec" + line + " 2>&1"}, &out, nullptr, nullptr);
    if (status != 0)
        throw std::runtime_error(command.front() + " failed with " + std::to_string(status) + ": " +
                                 out);
    return out;
}

std::vector<std::string> TestCluster::Jobs() const {
    std::vector<std::string> all = Lines(Tool({"squeue", "--noheader", "--format=%i %T %N"}));
    for (const auto& step : Lines(Tool({"squeue", "--noheader", "--steps", "--format=%i %N"})))
        all.push_back("step " + step);
    return all;
}

}  // namespace ostrim_test
