// A Slurm allocation that servers share: N nodes obtained once (salloc
// --no-shell), each server a step in it on a node that the allocation
// chooses. Give GetLauncher() to CApiClientInvoker::Options::launcher or to
// a CServerPool endpoint: the servers are spread over the allocation's nodes
// (the one with the fewest steps first), a node that fails is left out and
// replaced by a new allocation of one node when one can be had, a node that
// comes back is used again, and a job whose time runs out is followed by a
// new allocation (see docs/cluster.md).
//
// Ownership: the object owns its jobs. Every launcher from GetLauncher holds
// it, so the jobs are cancelled (scancel) when the last of the object, its
// launchers and the invokers that keep a copy of them goes. Every member
// may be called from several threads at once; the launchers too.
#ifndef OSTRIM_SLURMALLOCATION_H
#define OSTRIM_SLURMALLOCATION_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ostrim/Launcher.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API SlurmAllocation : public std::enable_shared_from_this<SlurmAllocation> {
public:
    // Obtains `nodes` nodes with the target's partition, account, QOS, time
    // limit, CPUs, memory, GPUs, generic resources, constraint, node list
    // and job name (salloc --no-shell --no-kill, so that one node going
    // down does not end the others), waiting at most `wait` for them
    // (salloc --immediate; 0: as long as it takes). Throws
    // std::runtime_error with salloc's reason when none is granted in time,
    // having cancelled whatever was asked for; std::invalid_argument for
    // fewer than one node, a negative wait or a target that SlurmLauncher
    // refuses. The target's `options` are srun's, for the steps.
    static std::shared_ptr<SlurmAllocation> Create(const SlurmTarget& target, int nodes,
                                                   std::chrono::seconds wait);
    // Cancels every job this object obtained.
    ~SlurmAllocation();
    SlurmAllocation(const SlurmAllocation&) = delete;
    SlurmAllocation& operator=(const SlurmAllocation&) = delete;

    // A launcher that runs each server as a step of this allocation
    // (srun --jobid=<job> --nodelist=<node> --overlap ...). It holds this
    // object.
    Launcher GetLauncher();
    // The jobs held now, oldest first.
    std::vector<std::string> JobIds() const;
    // The nodes the allocation can place servers on now (as last looked).
    std::vector<std::string> Nodes() const;

private:
    struct Job;
    class State;
    SlurmAllocation(const SlurmTarget& target, int nodes, std::chrono::seconds wait);

    std::unique_ptr<State> state_;
};

}  // namespace ostrim

#endif
