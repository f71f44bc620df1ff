// The function object behind SshLauncher. Copies share one control
// directory; the private one goes (its connections ended) with the last
// copy. Calls from several threads at once are safe.
#ifndef OSTRIM_SRC_LAUNCH_SSHCOMMAND_H
#define OSTRIM_SRC_LAUNCH_SSHCOMMAND_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ostrim/ILogger.h"
#include "ostrim/Launcher.h"

namespace ostrim {
namespace launch {

class CControlDirectory;
struct MasterPin;

class CSshCommand {
public:
    explicit CSshCommand(const SshTarget& target);

    std::vector<std::string> operator()(const std::string& path,
                                        const std::vector<std::string>& args) const;
    const std::string& Host() const { return target_.host; }

    // With shareConnection, makes sure that a master connection to the host
    // is up before a start uses it: the first caller for a host (and control
    // directory) sets it up while the others wait, so that starts at once
    // all share it instead of racing for the socket. The set-up takes at
    // most `limit` (0: none) and the connect timeout and a margin; when it
    // fails, so does the start, at once and as a failed start does
    // (std::runtime_error "Failed to read root handler", with how ssh ended
    // nested). Does nothing without shareConnection. `logger` may be empty.
    void PrepareSharedConnection(const ostrim::LoggerPtr& logger, std::chrono::seconds limit) const;

private:
    // The ssh program and the library's and the target's options, up to
    // and without the destination.
    std::vector<std::string> Options() const;

    SshTarget target_;
    // Set with shareConnection and no directory of the caller's.
    std::shared_ptr<CControlDirectory> privateDirectory_;
    // Set with shareConnection; what this launcher's copies know of the
    // host's master.
    std::shared_ptr<MasterPin> masterPin_;
};

}  // namespace launch
}  // namespace ostrim

#endif
