// A Slurm test cluster made by slurmcluster.sh (a controller here, one slurmd
// per network namespace, munged on a key of this run) and removed when this
// object goes or this process dies. The constructor points SLURM_CONF at the
// cluster's configuration, so that srun, squeue and scancel started by the
// library and by the tests all reach it. One object per test process; not
// safe from several threads, but for the read-only accessors.
#ifndef OSTRIM_TESTS_CLUSTER_TESTCLUSTER_H
#define OSTRIM_TESTS_CLUSTER_TESTCLUSTER_H

#include <string>
#include <vector>

namespace ostrim_test {

struct ClusterNode {
    std::string name;  // its Slurm node name
    std::string ns;    // its network namespace
};

class TestCluster {
public:
    // Makes a cluster of `nodes` nodes. Where this machine cannot
    // (not root, no namespaces, Slurm or munge missing), SkipReason() says
    // why in one line; any other failure throws std::runtime_error.
    explicit TestCluster(int nodes);
    ~TestCluster();
    TestCluster(const TestCluster&) = delete;
    TestCluster& operator=(const TestCluster&) = delete;

    const std::string& SkipReason() const { return skipReason_; }
    const std::vector<ClusterNode>& Nodes() const { return nodes_; }
    const std::string& Dir() const { return dir_; }
    // The script's pid: the one child of this process that is not a leak.
    int Pid() const { return pid_; }

    // Kills the node's slurmd and cuts its link; Revive heals the link and
    // waits until the controller has the node idle again.
    void Kill(const ClusterNode& node) const;
    void Revive(const ClusterNode& node) const;
    // Processes in the node's namespace besides its daemons, one line each.
    std::vector<std::string> Leftovers(const ClusterNode& node) const;
    // squeue's lines for every job and step still known (none when empty).
    std::vector<std::string> Jobs() const;
    // A Slurm tool's standard output (squeue, scontrol, salloc, ...);
    // throws when it fails.
    std::string Tool(const std::vector<std::string>& command) const;

private:
    std::string Script(const std::vector<std::string>& args) const;

    std::string dir_;
    std::string skipReason_;
    std::vector<ClusterNode> nodes_;
    int pid_ = -1;
    int stdinFd_ = -1;
};

}  // namespace ostrim_test

#endif
