/*
 * Holds Slurm nodes through salloc and picks, for a server start, the job and node it goes to.
 * Creating the allocation blocks in salloc; the launcher it gives out then calls back into Place,
 * which refreshes the job list from squeue, asks for new nodes when jobs run short of time or
 * nodes are lost, and picks the node with the fewest steps. Jobs carry a generation number: only
 * the newest generation gets new steps, while older jobs stay until their steps have ended. One
 * mutex guards this changing state and is held while the Slurm commands run. Destruction runs
 * scancel for each job still listed.
 */
#include "ostrim/SlurmAllocation.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "launch/SlurmCommand.h"
#include "slurm/SlurmTools.h"

namespace ostrim {

namespace {

using Clock = std::chrono::steady_clock;

// How often a missing node or a new allocation is asked for at most, and how
// long each such ask may wait: a start that needs a node pays at most this.
constexpr std::chrono::seconds kRetryEvery{10};
constexpr int kImmediateSeconds = 2;
// A placement shows in squeue only once its step exists.
constexpr std::chrono::seconds kRecent{5};

// Takes sinfo's short state. A trailing flag rules the node out whatever the state before it, so
// "idle*" (not responding) fails while "idle" passes. "comp" counts as healthy because such a node
// still answers.
bool Healthy(const std::string& state) {
    if (state.empty() || state.find_first_of("*~#!%$@") != std::string::npos) return false;
    for (const char* good : {"idle", "mix", "alloc", "comp"})
        if (state.rfind(good, 0) == 0) return true;
    return false;
}

std::string Joined(const std::vector<std::string>& parts, char separator) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : std::string(1, separator)) + part;
    return text;
}

// Must differ for each salloc, since CancelTagged cancels whatever carries the tag. Host and pid
// tell processes apart, the counter tells calls within one process apart, and the clock part
// covers a pid that is used again, where the counter starts over at 1.
std::string NewTag() {
    static std::atomic<unsigned long> counter{0};
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
    // it off.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return "ostrim-alloc-" + std::string(host) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(++counter) + "-" +
           std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
}

}  // namespace

struct SlurmAllocation::Job {
    std::string id;
    // Compared with State::generation_; a job with another number gets no new steps and is dropped
    // once idle.
    int generation = 0;
    // Empty until the first Refresh, then a single entry holding Slurm's compressed list, such as
    // "n[1,3]", not one entry per node.
    std::vector<std::string> nodes;  // as last looked
    // No value means the time left is not known, which Expiring reads as not running out.
    std::optional<std::chrono::seconds> left;
};

class SlurmAllocation::State {
public:
    State(const SlurmTarget& target, int nodes, std::chrono::seconds wait)
        : target_(target), nodes_(nodes) {
        launch::CSlurmCommand check(target);  // refuses what SlurmLauncher refuses
        // If Obtain throws here, ~State does not run, so Obtain itself has to cancel what it was
        // granted. Generation 0 matches the initial generation_, which makes this job current.
        jobs_.push_back({Obtain(nodes, wait, std::vector<std::string>()), 0, {}, {}});
    }
    ~State() {
        for (const auto& job : jobs_) {
            // Caught per job: a destructor must not throw, and one failed scancel must not keep
            // the remaining jobs from being cancelled.
            try {
                slurm::RunTool({Tool("scancel"), job.id}, slurm::kToolLimit);
            } catch (...) {
            }
        }
    }

    // Holds lock_ throughout, Slurm commands included, so concurrent starts are placed one after
    // another and each sees the placements before it in recent_.
    launch::CSlurmCommand::Placement Place() {
        std::lock_guard<std::mutex> guard(lock_);
        Refresh();
        const auto now = Clock::now();
        if (now >= nextTry_ && (Current().empty() || Expiring())) {
            // A new allocation, for the time limit or for jobs that are gone.
            nextTry_ = now + kRetryEvery;
            TryObtain(nodes_, ++generation_, {});
            Refresh();
        }
        std::map<std::string, std::string> jobOf;
        std::vector<std::string> healthy = HealthyNodes(jobOf);
        // The cheap tests come first, so sinfo is asked for free nodes only when nodes are lacking
        // and the wait is over. If none is free, nextGrow_ stays as it was and the next Place
        // looks again.
        if (static_cast<int>(healthy.size()) < nodes_ && Clock::now() >= nextGrow_ &&
            SomeNodeFree(jobOf)) {
            // Nodes lost: as many again, elsewhere, once some node can be
            // had; after a failed ask, the next waits a while.
            nextGrow_ = Clock::now() + kRetryEvery;
            // Includes the current jobs' unhealthy nodes, so that salloc does not hand back the
            // node that was just lost.
            std::vector<std::string> held;
            for (const Job* job : Current())
                held.insert(held.end(), job->nodes.begin(), job->nodes.end());
            // Asks only for the shortfall, in the same generation: with nodes_ 4 and 3 healthy,
            // one more node joins the current jobs.
            if (TryObtain(nodes_ - static_cast<int>(healthy.size()), generation_, held)) {
                Refresh();
                healthy = HealthyNodes(jobOf);
            }
        }
        DropIdleOldJobs();
        usable_ = healthy;
        if (healthy.empty()) {
            const auto current = Current();
            return {current.empty() ? jobs_.back().id : current.back()->id, std::string()};
        }
        const std::string node = LeastLoaded(healthy, jobOf);
        // Noted at once, because squeue does not show the step yet: with two empty nodes, a second
        // Place right after this one picks the other node.
        recent_.emplace_back(node, Clock::now());
        return {jobOf[node], node};
    }

    // Includes jobs of earlier generations that still have steps to finish.
    std::vector<std::string> JobIds() const {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> ids;
        for (const auto& job : jobs_) ids.push_back(job.id);
        return ids;
    }
    std::vector<std::string> Usable() const {
        std::lock_guard<std::mutex> guard(lock_);
        return usable_;
    }
    const SlurmTarget& Target() const { return target_; }

private:
    std::string Tool(const char* name) const { return slurm::ToolBeside(target_.srun, name); }

    // salloc for `count` nodes away from `exclude`; the job's id, or throws
    // with salloc's reason after cancelling whatever it was granted.
    std::string Obtain(int count, std::chrono::seconds wait,
                       const std::vector<std::string>& exclude) {
        const std::string tag = NewTag();
        // With --no-shell salloc returns once the job is granted and the job lives on without it;
        // --no-kill keeps the job when one of its nodes fails.
        std::vector<std::string> line = {Tool("salloc"), "--no-shell", "--no-kill",
                                         "--nodes=" + std::to_string(count)};
        // An empty setting leaves its option out, so Slurm's own default applies.
        const auto add = [&line](const char* option, const std::string& value) {
            if (!value.empty()) line.push_back(std::string(option) + "=" + value);
        };
        add("--partition", target_.partition);
        add("--account", target_.account);
        add("--qos", target_.qos);
        // salloc reads a bare number here as minutes.
        if (target_.timeLimit.count() > 0)
            line.push_back("--time=" + std::to_string(target_.timeLimit.count()));
        if (target_.cpusPerTask > 0)
            line.push_back("--cpus-per-task=" + std::to_string(target_.cpusPerTask));
        add("--mem", target_.memory);
        add("--gpus", target_.gpus);
        add("--gres", target_.gres);
        add("--constraint", target_.constraint);
        add("--nodelist", target_.nodeList);
        add("--job-name", target_.jobName);
        add("--exclude", Joined(exclude, ','));
        // With a wait, salloc gives up by itself after that many seconds. Zero means no such
        // limit: the request stays queued until it is granted.
        if (wait.count() > 0) line.push_back("--immediate=" + std::to_string(wait.count()));
        line.push_back("--comment=" + tag);
        // Longer than the wait given to salloc, so that salloc normally ends first and can print
        // its reason. Without a wait the limit is a year, in effect none.
        const auto limit = wait.count() > 0
                               ? std::chrono::milliseconds(wait) + slurm::kToolLimit
                               : std::chrono::milliseconds(std::chrono::hours(24 * 365));
        const auto result = slurm::RunTool(line, limit);
        const std::string granted = "Granted job allocation ";
        const auto at = result.err.find(granted);
        // salloc reports the grant on stderr: "Granted job allocation 4711" gives "4711". If the
        // digits end the text, the search returns npos and substr simply runs to the end.
        if (result.exited && result.status == 0 && at != std::string::npos) {
            const auto from = at + granted.size();
            return result.err.substr(from, result.err.find_first_not_of("0123456789", from) - from);
        }
        // The job may exist although salloc failed or was cut short, and its id is not known here,
        // so the tag is the only way to find it.
        CancelTagged(tag);
        const std::string reason = slurm::LastErrorLine(result.err);
        throw std::runtime_error(
            "Slurm allocation of " + std::to_string(count) + " node(s) failed: " +
            (reason.empty() ? std::string("salloc did not answer in time") : reason));
    }

    bool TryObtain(int count, int generation, const std::vector<std::string>& exclude) {
        try {
            // Obtain runs before the push, so a failed ask leaves jobs_ unchanged.
            jobs_.push_back({Obtain(count, std::chrono::seconds(kImmediateSeconds), exclude),
                             generation,
                             {},
                             {}});
            return true;
        } catch (const std::exception&) {
            return false;  // tried again later; the nodes held serve meanwhile
        }
    }

    void CancelTagged(const std::string& tag) {
        // Lists the user's jobs in any state, pending ones too, as id and comment. The whole
        // comment must equal the tag; a prefix match would confuse a counter of 1 with 10.
        const auto result =
            slurm::RunTool({Tool("squeue"), "--noheader", "--states=all",
                            "--user=" + std::to_string(::getuid()), "--format=%i|%k"},
                           slurm::kToolLimit);
        for (const auto& row : slurm::Split(result.out, '\n')) {
            const auto bar = row.find('|');
            if (bar != std::string::npos && row.substr(bar + 1) == tag)
                slurm::RunTool({Tool("scancel"), row.substr(0, bar)}, slurm::kToolLimit);
        }
    }

    // Each job's nodes and time left; jobs that are no longer running go.
    void Refresh() {
        std::vector<std::string> ids;
        for (const auto& job : jobs_) ids.push_back(job.id);
        if (ids.empty()) return;
        const auto result = slurm::RunTool(
            {Tool("squeue"), "--noheader", "--jobs=" + Joined(ids, ','), "--format=%i|%T|%N|%L"},
            slurm::kToolLimit);
        if (!result.exited) return;  // the controller is slow: keep what is known
        std::map<std::string, std::vector<std::string>> rows;
        for (const auto& row : slurm::Split(result.out, '\n')) {
            const auto fields = slurm::Split(row, '|');
            // Keyed by job id; a job in another state gets no row and so drops out of jobs_ below.
            if (fields.size() == 4 && fields[1] == "RUNNING") rows[fields[0]] = fields;
        }
        std::vector<Job> kept;
        for (auto& job : jobs_) {
            const auto row = rows.find(job.id);
            if (row == rows.end()) continue;
            job.nodes = {row->second[2]};
            job.left = slurm::ParseTimeLeft(row->second[3]);
            kept.push_back(job);
        }
        jobs_ = std::move(kept);
    }

    // The pointers lead into jobs_ and are invalid once it grows or is replaced, so call this
    // again after TryObtain, Refresh or DropIdleOldJobs.
    std::vector<const Job*> Current() const {
        std::vector<const Job*> current;
        for (const auto& job : jobs_)
            if (job.generation == generation_) current.push_back(&job);
        return current;
    }

    // Under half its time left, a job takes no new steps that would have to
    // be retired soon after they start.
    bool Expiring() const {
        if (target_.timeLimit.count() == 0) return false;
        // One job with enough time is enough to hold off a new allocation. With a limit of 60
        // minutes, 31 left gives 62 and is enough; 29 left gives 58 and is not.
        for (const Job* job : Current())
            if (!job->left || *job->left * 2 >= target_.timeLimit) return false;
        return true;
    }

    // The current jobs' nodes that answer, each with its job.
    std::vector<std::string> HealthyNodes(std::map<std::string, std::string>& jobOf) const {
        // Place calls this again after growing, so entries from the first call must go.
        jobOf.clear();
        std::vector<std::string> lists;
        std::map<std::string, std::string> listJob;
        for (const Job* job : Current())
            for (const auto& list : job->nodes) lists.push_back(list);
        if (lists.empty()) return {};
        // sinfo expands "n[1,3]" into a line per node (one per partition).
        const auto result = slurm::RunTool({Tool("sinfo"), "--noheader", "--Node",
                                            "--nodes=" + Joined(lists, ','), "--format=%N|%t"},
                                           slurm::kToolLimit);
        // A set, since a node in several partitions comes up once for each; one healthy row is
        // enough.
        std::set<std::string> good;
        for (const auto& row : slurm::Split(result.out, '\n')) {
            const auto fields = slurm::Split(row, '|');
            if (fields.size() == 2 && Healthy(fields[1])) good.insert(fields[0]);
        }
        if (good.empty()) return {};
        // Which job holds each node: squeue per job, one node per line.
        for (const Job* job : Current()) {
            // The first query does not tell which job a node belongs to, so each job's list is
            // expanded separately. A node held by two current jobs goes to the later one.
            const auto nodes = slurm::RunTool({Tool("sinfo"), "--noheader", "--Node",
                                               "--nodes=" + Joined(job->nodes, ','), "--format=%N"},
                                              slurm::kToolLimit);
            for (const auto& node : slurm::Split(nodes.out, '\n'))
                if (good.count(node)) jobOf[node] = job->id;
        }
        std::vector<std::string> healthy;
        for (const auto& entry : jobOf) healthy.push_back(entry.first);
        return healthy;
    }

    // Whether the partition has a node that answers and is not all taken,
    // outside `held`: only then can an ask for lost nodes succeed.
    bool SomeNodeFree(const std::map<std::string, std::string>& held) const {
        std::vector<std::string> line = {Tool("sinfo"), "--noheader", "--Node", "--format=%N|%t"};
        if (!target_.partition.empty()) line.push_back("--partition=" + target_.partition);
        const auto result = slurm::RunTool(line, slurm::kToolLimit);
        for (const auto& row : slurm::Split(result.out, '\n')) {
            const auto fields = slurm::Split(row, '|');
            // Exact match, so a flagged state such as "idle*" does not count, nor does "alloc",
            // which has nothing left to give.
            if (fields.size() == 2 && !held.count(fields[0]) &&
                (fields[1] == "idle" || fields[1] == "mix"))
                return true;
        }
        return false;
    }

    // Needs at least one healthy node, as it starts from front(); Place returns earlier when there
    // is none.
    std::string LeastLoaded(const std::vector<std::string>& healthy,
                            const std::map<std::string, std::string>&) {
        std::map<std::string, int> load;
        for (const auto& node : healthy) load[node] = 0;
        std::vector<std::string> ids;
        for (const Job* job : Current()) ids.push_back(job->id);
        const auto steps = slurm::RunTool(
            {Tool("squeue"), "--noheader", "--steps", "--jobs=" + Joined(ids, ','), "--format=%N"},
            slurm::kToolLimit);
        // Counts steps whose node list is exactly one healthy node's name.
        for (const auto& node : slurm::Split(steps.out, '\n'))
            if (load.count(node)) ++load[node];
        const auto now = Clock::now();
        recent_.erase(std::remove_if(recent_.begin(), recent_.end(),
                                     [&](const auto& r) { return now - r.second > kRecent; }),
                      recent_.end());
        for (const auto& r : recent_)
            if (load.count(r.first)) ++load[r.first];
        std::string best = healthy.front();
        // Strictly less, so a tie goes to the first by name: loads a=2, b=1, c=1 give b.
        for (const auto& node : healthy)
            if (load[node] < load[best]) best = node;
        return best;
    }

    // Jobs of an earlier generation go once their last step has ended.
    void DropIdleOldJobs() {
        std::vector<Job> kept;
        for (auto& job : jobs_) {
            if (job.generation != generation_) {
                const auto steps = slurm::RunTool(
                    {Tool("squeue"), "--noheader", "--steps", "--jobs=" + job.id, "--format=%i"},
                    slurm::kToolLimit);
                // Step ids look like "4711.0", so the job id with its dot shows a live step. If
                // squeue did not finish, the job is kept, since cancelling it could kill running
                // servers.
                if (steps.exited && steps.out.find(job.id + ".") == std::string::npos) {
                    slurm::RunTool({Tool("scancel"), job.id}, slurm::kToolLimit);
                    continue;
                }
            }
            kept.push_back(job);
        }
        jobs_ = std::move(kept);
    }

    const SlurmTarget target_;
    const int nodes_;
    mutable std::mutex lock_;
    std::vector<Job> jobs_;  // guarded by lock_, oldest first
    int generation_ = 0;
    // Starts at the clock's epoch, so the first ask has no wait before it.
    Clock::time_point nextTry_{};   // the next new allocation, at the earliest
    Clock::time_point nextGrow_{};  // the next ask for lost nodes
    // The healthy nodes as the last Place found them; empty before the first.
    std::vector<std::string> usable_;
    // Node and time of each placement; LeastLoaded drops those older than kRecent.
    std::vector<std::pair<std::string, Clock::time_point>> recent_;
};

// Arguments are checked before the constructor runs salloc. The result must be owned by a
// shared_ptr, because GetLauncher uses shared_from_this.
std::shared_ptr<SlurmAllocation> SlurmAllocation::Create(const SlurmTarget& target, int nodes,
                                                         std::chrono::seconds wait) {
    if (nodes < 1) throw std::invalid_argument("SlurmAllocation: fewer than one node");
    if (wait.count() < 0) throw std::invalid_argument("SlurmAllocation: negative wait");
    return std::shared_ptr<SlurmAllocation>(new SlurmAllocation(target, nodes, wait));
}

SlurmAllocation::SlurmAllocation(const SlurmTarget& target, int nodes, std::chrono::seconds wait)
    : state_(std::make_unique<State>(target, nodes, wait)) {}

// Defined here, where State is complete, as the unique_ptr to it needs.
SlurmAllocation::~SlurmAllocation() = default;

Launcher SlurmAllocation::GetLauncher() {
    // Carries over only what concerns single steps; partition, memory, time limit and the like
    // were already settled by salloc.
    SlurmTarget steps;
    steps.srun = state_->Target().srun;
    steps.options = state_->Target().options;
    steps.shareAllocation = state_->Target().shareAllocation;
    // The callback shares ownership, so the jobs are not cancelled while a launcher that may still
    // start servers exists.
    auto self = shared_from_this();
    return launch::CSlurmCommand(steps, [self] { return self->state_->Place(); });
}

std::vector<std::string> SlurmAllocation::JobIds() const { return state_->JobIds(); }
std::vector<std::string> SlurmAllocation::Nodes() const { return state_->Usable(); }

}  // namespace ostrim
