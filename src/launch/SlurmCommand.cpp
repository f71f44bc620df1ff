/*
 * Turns a Slurm target into an srun command line and keeps hold of what that srun starts, either a
 * job of its own or a step inside an existing allocation. A session's Prepare settles the
 * placement and builds the line, and Started records the local pid. Later lookups need both: a job
 * is found by the tag carried in its comment, a step by the host and pid of its srun. Placed,
 * StartFailed and the destructor share that lookup, and the latter two cancel what it finds unless
 * the session has been marked clean.
 */
#include "launch/SlurmCommand.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>

#include "slurm/SlurmTools.h"

namespace ostrim {
namespace launch {

namespace {

// Keeps what stands before the first dot, so "login1.example" gives "login1", and a name without a
// dot stays whole. The last byte of the buffer is never handed out, so the name ends in a zero
// even if it was cut. Empty when the name cannot be read.
std::string ShortHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    std::string host(name);
    return host.substr(0, host.find('.'));
}

// Unique among every start on every client of the cluster: host, process,
// a counter and the clock.
std::string NewTag() {
    // Atomic, because sessions prepared on different threads share this counter and must not draw
    // the same number.
    static std::atomic<unsigned long> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return "ostrim-" + ShortHostName() + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(++counter) + "-" + std::to_string(now % 1000000007);
}

// An empty value leaves the option out, so srun applies its own default. Otherwise one argument is
// added: "--mem" with "4G" becomes "--mem=4G".
void Add(std::vector<std::string>& line, const char* option, const std::string& value) {
    if (!value.empty()) line.push_back(std::string(option) + "=" + value);
}

std::string Lower(std::string text) {
    // The cast to unsigned char matters: tolower is undefined for a negative char other than EOF.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One server's job (a job of its own) or step (inside an allocation).
class CSlurmSession : public CLaunchSession {
public:
    explicit CSlurmSession(const CSlurmCommand& command) : command_(command) {}
    ~CSlurmSession() override {
        // A zero pid means Started never ran, so there is no srun whose work could be left behind.
        if (clean_ || localPid_ == 0) return;
        // The local srun was killed or failed: whatever it had started goes
        // too (a pending job outlives a killed srun and would start later as
        // an empty allocation).
        try {
            // Looks again rather than trusting earlier results, since the job may have appeared
            // only after the last lookup. An exception must not leave a destructor, where it would
            // end the process.
            if (Find()) Cancel();
        } catch (...) {
        }
    }

    Command Prepare(const std::string& path, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& environment,
                    const std::string& workingDirectory,
                    std::map<std::string, std::string>& localEnvironment) override {
        placement_ = command_.Place();
        // The placer's job wins over the target's or the environment's. Only when none of them
        // names a job is a tag made, so an empty tag_ means "a step", which is how Find chooses
        // its lookup.
        if (placement_.jobId.empty()) placement_.jobId = command_.JobId();
        if (placement_.jobId.empty()) tag_ = NewTag();
        // srun hands its whole environment to the task, every value as it
        // is; the directory is entered on the node by sh.
        localEnvironment = environment;
        // The environment is passed as empty here because it already travels through
        // localEnvironment. With no working directory either, the path and arguments come back
        // unchanged.
        const Command server = CarrySettings(path, args, {}, workingDirectory);
        const auto line = command_.Line(server.path, server.args, tag_, placement_);
        return {line.front(), std::vector<std::string>(line.begin() + 1, line.end())};
    }

    void Started(int localPid) override { localPid_ = localPid; }

    std::string Placed() noexcept override {
        try {
            Find();
        } catch (...) {
        }
        // A lookup that throws late can still have set the node: FindStep stores it before asking
        // for the time left.
        return node_;
    }

    std::string StartFailed() noexcept override {
        try {
            if (!Find()) return std::string();
            Cancel();
            // Set only after Cancel returns, so the destructor does not cancel twice, yet tries
            // again if Cancel threw.
            clean_ = true;
            if (!step_.empty())
                return "Slurm step " + step_ + " on " + node_ +
                       " did not answer within the start's time limit; it has been cancelled";
            if (state_ == "PENDING")
                return "Slurm job " + job_ + " was still pending (reason: " + reason_ +
                       ") when the start's time limit ran out; it has been cancelled";
            return "Slurm job " + job_ + " was " + Lower(state_) +
                   (node_.empty() ? std::string() : " on " + node_) +
                   (reason_.empty() || reason_ == "None" ? std::string()
                                                         : " (reason: " + reason_ + ")") +
                   " when the start's time limit ran out; it has been cancelled";
        } catch (...) {
            return std::string();
        }
    }

    std::optional<std::chrono::steady_clock::time_point> EndTime() const noexcept override {
        return endTime_;
    }

    void EndedCleanly() noexcept override { clean_ = true; }

private:
    // Finds the job (by its tag) or the step (by the local srun's pid) and
    // notes its id, node, state and reason; false when Slurm holds none.
    bool Find() {
        const auto& target = command_.Target();
        if (tag_.empty()) return FindStep(target);
        // The format fixes the field order read below: id, state, reason, nodes, time left,
        // comment. All states are asked for because squeue by default omits finished jobs.
        const auto result =
            slurm::RunTool({slurm::ToolBeside(target.srun, "squeue"), "--noheader", "--states=all",
                            "--user=" + std::to_string(::getuid()), "--format=%i|%T|%r|%N|%L|%k"},
                           slurm::kToolLimit);
        for (const auto& row : slurm::Split(result.out, '\n')) {
            const auto fields = slurm::Split(row, '|');
            // The comment comes last: it may hold the separator.
            if (fields.size() < 6) continue;
            std::string comment = fields[5];
            for (std::size_t i = 6; i < fields.size(); ++i) comment += "|" + fields[i];
            if (comment != tag_) continue;
            job_ = fields[0];
            state_ = fields[1];
            reason_ = fields[2];
            // A job without a node yet leaves node_ as it was, so the messages can test it for
            // empty.
            if (!fields[3].empty() && fields[3] != "(null)") node_ = fields[3];
            NoteTimeLeft(fields[4]);
            return true;
        }
        // A job seen by an earlier call still counts when no row matches now, with its last known
        // state, so callers still try to cancel it.
        return !job_.empty();
    }

    bool FindStep(const SlurmTarget& target) {
        // A step once found is not looked up again, so its node and end time stay as first noted.
        if (!step_.empty()) return true;
        const auto result = slurm::RunTool({slurm::ToolBeside(target.srun, "scontrol"),
                                            "--oneliner", "show", "step", placement_.jobId},
                                           slurm::kToolLimit);
        const std::string mine =
            "SrunHost:Pid=" + ShortHostName() + ":" + std::to_string(localPid_);
        // One row is one step because of --oneliner. With pid 977 on login1, a row holding
        // "StepId=42.3", "NodeList=n1" and "SrunHost:Pid=login1:977" gives step 42.3 on n1. The
        // fields may come in any order, so the match is judged after the whole row.
        for (const auto& row : slurm::Split(result.out, '\n')) {
            std::string step, node;
            bool match = false;
            for (const auto& field : slurm::Split(row, ' ')) {
                if (field.rfind("StepId=", 0) == 0) step = field.substr(7);
                if (field.rfind("NodeList=", 0) == 0) node = field.substr(9);
                if (field == mine) match = true;
            }
            if (!match || step.empty()) continue;
            step_ = step;
            node_ = node;
            // A step ends with its job: the job's time left.
            NoteTimeLeft(slurm::RunTool({slurm::ToolBeside(target.srun, "squeue"), "--noheader",
                                         "--jobs=" + placement_.jobId, "--format=%L"},
                                        slurm::kToolLimit)
                             .out);
            return true;
        }
        return false;
    }

    void NoteTimeLeft(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        // The remaining time becomes a point on the steady clock, which changes to the wall clock
        // do not move. Text that does not parse leaves the earlier end time in place.
        if (const auto left = slurm::ParseTimeLeft(text))
            endTime_ = std::chrono::steady_clock::now() + *left;
    }

    void Cancel() {
        // For a step, its own id is given, so that the surrounding job and its other steps keep
        // running.
        const std::string what = step_.empty() ? job_ : step_;
        if (what.empty()) return;
        slurm::RunTool({slurm::ToolBeside(command_.Target().srun, "scancel"), what},
                       slurm::kToolLimit);
    }

    // A copy, so the session does not depend on the launcher it came from staying alive.
    CSlurmCommand command_;
    CSlurmCommand::Placement placement_;
    std::string tag_;  // jobs of their own
    int localPid_ = 0;
    bool clean_ = false;
    std::string job_, step_, state_, reason_, node_;
    std::optional<std::chrono::steady_clock::time_point> endTime_;
};

}  // namespace

CSlurmCommand::CSlurmCommand(const SlurmTarget& target, Placer placer)
    : target_(target), placer_(std::move(placer)) {
    if (target_.srun.empty()) throw std::invalid_argument("SlurmTarget: empty srun");
    // Zero is accepted here and for the time limit: it means "not set", and Line then omits the
    // option.
    if (target_.cpusPerTask < 0) throw std::invalid_argument("SlurmTarget: negative cpusPerTask");
    if (target_.timeLimit.count() < 0)
        throw std::invalid_argument("SlurmTarget: negative timeLimit");
}

// The plain launcher call, without a session: no tag is passed, so the line has no --comment.
std::vector<std::string> CSlurmCommand::operator()(const std::string& path,
                                                   const std::vector<std::string>& args) const {
    Placement placement = Place();
    if (placement.jobId.empty()) placement.jobId = JobId();
    return Line(path, args, std::string(), placement);
}

std::unique_ptr<CLaunchSession> CSlurmCommand::NewSession() const {
    return std::make_unique<CSlurmSession>(*this);
}

std::string CSlurmCommand::JobId() const {
    if (!target_.jobId.empty()) return target_.jobId;
    if (!target_.jobFromEnvironment) return std::string();
    const char* fromEnvironment = std::getenv("SLURM_JOB_ID");
    return fromEnvironment ? fromEnvironment : std::string();
}

// The placer is asked anew on every call and may answer differently, which is why a session keeps
// the one answer it got in Prepare.
CSlurmCommand::Placement CSlurmCommand::Place() const { return placer_ ? placer_() : Placement(); }

std::vector<std::string> CSlurmCommand::Line(const std::string& path,
                                             const std::vector<std::string>& args,
                                             const std::string& tag,
                                             const Placement& placement) const {
    std::vector<std::string> line;
    // srun joins the job named in its environment by itself.
    if (placement.jobId.empty() && (std::getenv("SLURM_JOB_ID") || std::getenv("SLURM_JOBID")))
        line = {"env", "-u", "SLURM_JOB_ID", "-u", "SLURM_JOBID"};
    line.push_back(target_.srun);
    Add(line, "--partition", target_.partition);
    Add(line, "--account", target_.account);
    Add(line, "--qos", target_.qos);
    if (target_.timeLimit.count() > 0)
        line.push_back("--time=" + std::to_string(target_.timeLimit.count()));
    if (target_.cpusPerTask > 0)
        line.push_back("--cpus-per-task=" + std::to_string(target_.cpusPerTask));
    Add(line, "--mem", target_.memory);
    Add(line, "--gpus", target_.gpus);
    Add(line, "--gres", target_.gres);
    Add(line, "--constraint", target_.constraint);
    Add(line, "--nodelist", target_.nodeList);
    Add(line, "--job-name", target_.jobName);
    line.insert(line.end(), target_.options.begin(), target_.options.end());
    // The library's own, last: srun keeps the last value of each option.
    for (const char* own : {"--nodes=1", "--ntasks=1", "--unbuffered", "--quiet"})
        line.push_back(own);
    // With a job id, srun starts a step inside that job instead of requesting a new one; --overlap
    // lets the step share resources with other steps there.
    if (!placement.jobId.empty()) {
        line.push_back("--jobid=" + placement.jobId);
        if (target_.shareAllocation) line.push_back("--overlap");
    }
    // Comes after the target's own node list, so a node chosen by the placer replaces it.
    Add(line, "--nodelist", placement.node);
    Add(line, "--comment", tag);
    // Ends srun's options, so a path or argument starting with "-" is not read as one of them.
    line.push_back("--");
    line.push_back(path);
    line.insert(line.end(), args.begin(), args.end());
    return line;
}

std::unique_ptr<CLaunchSession> SessionFor(const Launcher& launcher) {
    // Matches only a launcher that holds a CSlurmCommand directly; one wrapped in another callable
    // gets no session.
    const auto* slurm = launcher.target<CSlurmCommand>();
    return slurm ? slurm->NewSession() : nullptr;
}

CLaunchSession::~CLaunchSession() = default;

}  // namespace launch

Launcher SlurmLauncher(const SlurmTarget& target) { return launch::CSlurmCommand(target); }

}  // namespace ostrim
