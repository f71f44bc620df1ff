// The function object behind SlurmLauncher and the session it keeps for
// each server it starts (see LaunchSession.h). Copies are independent
// values; calls from several threads at once are safe.
#ifndef OSTRIM_SRC_LAUNCH_SLURMCOMMAND_H
#define OSTRIM_SRC_LAUNCH_SLURMCOMMAND_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launch/LaunchSession.h"
#include "ostrim/Launcher.h"

namespace ostrim {
namespace launch {

class CSlurmCommand {
public:
    // Where one step goes inside an allocation, chosen at each start (the
    // allocation's launcher picks a node of the job it holds): the job and
    // the node, either empty for srun's choice.
    struct Placement {
        std::string jobId;
        std::string node;
    };
    using Placer = std::function<Placement()>;

    explicit CSlurmCommand(const SlurmTarget& target, Placer placer = Placer());

    // The srun line without the library's job tag, for a caller that starts
    // it without a session.
    std::vector<std::string> operator()(const std::string& path,
                                        const std::vector<std::string>& args) const;
    std::unique_ptr<CLaunchSession> NewSession() const;

    // The srun line with `tag` in the job's comment (empty: none) and the
    // placement given.
    std::vector<std::string> Line(const std::string& path, const std::vector<std::string>& args,
                                  const std::string& tag, const Placement& placement) const;
    const SlurmTarget& Target() const { return target_; }
    // The job whose steps the servers are; empty for jobs of their own.
    std::string JobId() const;
    Placement Place() const;

private:
    SlurmTarget target_;
    Placer placer_;
};

}  // namespace launch
}  // namespace ostrim

#endif
