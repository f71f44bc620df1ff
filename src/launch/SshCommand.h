// The function object behind SshLauncher. Copies share one control
// directory; the private one goes (its connections ended) with the last
// copy. Calls from several threads at once are safe.
#ifndef OSTRIM_SRC_LAUNCH_SSHCOMMAND_H
#define OSTRIM_SRC_LAUNCH_SSHCOMMAND_H

#include <memory>
#include <string>
#include <vector>

#include "ostrim/Launcher.h"

namespace ostrim {
namespace launch {

class CControlDirectory;

class CSshCommand {
public:
    explicit CSshCommand(const SshTarget& target);

    std::vector<std::string> operator()(const std::string& path,
                                        const std::vector<std::string>& args) const;
    const std::string& Host() const { return target_.host; }

private:
    SshTarget target_;
    // Set with shareConnection and no directory of the caller's.
    std::shared_ptr<CControlDirectory> privateDirectory_;
};

}  // namespace launch
}  // namespace ostrim

#endif
