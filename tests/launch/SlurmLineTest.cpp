// The srun line that SlurmLauncher makes: where each field goes, that the
// library's own options come last (srun keeps the last value), the job of
// the environment, and what it refuses. The cluster tests run it for real.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ostrim/Launcher.h"

namespace {

using Line = std::vector<std::string>;

// These follow target.options on the line, so a caller's value for the same option comes earlier
// and loses.
const Line kOwn = {"--nodes=1", "--ntasks=1", "--unbuffered", "--quiet"};
// From "--" on, everything belongs to the server. The argument with a space and the empty one must
// each stay one element, and the last repeats an option of kOwn, so dropping duplicates or moving
// options would show. Keep in step with the arguments in Of.
const Line kServer = {"--", "/srv/server", "two words", "", "--quiet"};

Line Of(const ostrim::SlurmTarget& target) {
    return ostrim::SlurmLauncher(target)("/srv/server", {"two words", "", "--quiet"});
}

Line Join(std::initializer_list<Line> parts) {
    Line all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Restores SLURM_JOB_ID as it was.
class JobEnvironment {
public:
    JobEnvironment() {
        if (const char* value = ::getenv("SLURM_JOB_ID")) saved_ = value;
    }
    ~JobEnvironment() {
        if (saved_.empty())
            ::unsetenv("SLURM_JOB_ID");
        else
            ::setenv("SLURM_JOB_ID", saved_.c_str(), 1);
    }

private:
    std::string saved_;
};

TEST(SlurmLine, FieldsThenExtrasThenTheLibrarysOwnThenTheServerUnchanged) {
    // Must come before the variable is changed, since the constructor reads the value that the
    // destructor puts back.
    JobEnvironment keep;
    ::unsetenv("SLURM_JOB_ID");
    ostrim::SlurmTarget target;
    target.srun = "/opt/slurm/bin/srun";
    target.partition = "gpu";
    target.account = "physics";
    target.qos = "high";
    target.timeLimit = std::chrono::minutes(90);
    target.cpusPerTask = 4;
    target.memory = "2G";
    target.gpus = "2";
    target.gres = "gpu:a100:2";
    target.constraint = "avx512";
    target.nodeList = "n[1-4]";
    target.jobName = "solver";
    // Clashes with "--ntasks=1" on purpose: both stay on the line, 8 before 1, so srun runs one
    // task.
    target.options = {"--ntasks=8", "--exclusive"};
    EXPECT_EQ(Of(target),
              Join({{"/opt/slurm/bin/srun", "--partition=gpu", "--account=physics", "--qos=high",
                     "--time=90", "--cpus-per-task=4", "--mem=2G", "--gpus=2", "--gres=gpu:a100:2",
                     "--constraint=avx512", "--nodelist=n[1-4]", "--job-name=solver", "--ntasks=8",
                     "--exclusive"},
                    kOwn,
                    kServer}));
    // A field left unset adds no option at all, not one with an empty value.
    EXPECT_EQ(Of(ostrim::SlurmTarget()), Join({{"srun"}, kOwn, kServer}));
}

TEST(SlurmLine, StepsOfAJobShareItUnlessTold) {
    JobEnvironment keep;
    ::setenv("SLURM_JOB_ID", "77", 1);
    ostrim::SlurmTarget target;
    // A job of its own although the client runs inside one: srun would
    // otherwise join the job of its environment.
    EXPECT_EQ(Of(target),
              Join({{"env", "-u", "SLURM_JOB_ID", "-u", "SLURM_JOBID", "srun"}, kOwn, kServer}));
    target.jobFromEnvironment = true;
    // The job is now named outright, so the "env -u" prefix goes. "--overlap" comes from
    // shareAllocation, which is on unless cleared, as the next case does.
    EXPECT_EQ(Of(target), Join({{"srun"}, kOwn, {"--jobid=77", "--overlap"}, kServer}));
    // The target keeps jobFromEnvironment from above, so this also shows that an explicit job, 12,
    // wins over the 77 of the environment.
    target.jobId = "12";
    target.shareAllocation = false;
    EXPECT_EQ(Of(target), Join({{"srun"}, kOwn, {"--jobid=12"}, kServer}));
}

TEST(SlurmLine, RefusesWhatCannotWork) {
    const struct {
        void (*set)(ostrim::SlurmTarget&);
        const char* field;
    } cases[] = {
        {[](ostrim::SlurmTarget& t) { t.srun.clear(); }, "srun"},
        {[](ostrim::SlurmTarget& t) { t.cpusPerTask = -1; }, "cpusPerTask"},
        {[](ostrim::SlurmTarget& t) { t.timeLimit = std::chrono::minutes(-1); }, "timeLimit"},
    };
    for (const auto& c : cases) {
        // A fresh default target, which the first test shows to be accepted, so the one changed
        // field is the cause of the refusal.
        ostrim::SlurmTarget target;
        c.set(target);
        try {
            ostrim::SlurmLauncher(target);
            ADD_FAILURE() << c.field << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
        }
    }
}

}  // namespace
