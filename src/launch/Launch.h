// What the client invoker does with a launcher: settings that the local
// child cannot apply to a server elsewhere are carried in the command, the
// launcher's command is checked, and the log prefix names where the server
// runs. Free functions over values; safe from any thread.
#ifndef OSTRIM_SRC_LAUNCH_LAUNCH_H
#define OSTRIM_SRC_LAUNCH_LAUNCH_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "ostrim/ILogger.h"
#include "ostrim/Launcher.h"

namespace ostrim {
namespace launch {

struct Command {
    std::string path;
    std::vector<std::string> args;
};

// The command that, run wherever the launcher runs it, applies `environment`
// on top of the remote environment and changes to `workingDirectory` before
// it execs `path` with `args`: a POSIX `sh` script, so it works through any
// launcher. Unchanged when both are empty. Refuses, with
// std::invalid_argument, a NUL byte anywhere and a name no shell can carry.
Command CarrySettings(const std::string& path, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment,
                      const std::string& workingDirectory);

// The launcher's command for `command`, split into program and arguments;
// an empty one is refused with std::invalid_argument. For an SshLauncher
// that shares connections, the host's master connection is set up first
// (see CSshCommand::PrepareSharedConnection), within `limit` (0: none),
// logging to `logger`.
Command Launch(const Launcher& launcher, const Command& command,
               const ostrim::LoggerPtr& logger = nullptr,
               std::chrono::seconds limit = std::chrono::seconds(0));

// Where a server started by `launcher` runs, for its log prefix: the host
// of an SshLauncher, otherwise empty.
std::string Where(const Launcher& launcher);

}  // namespace launch
}  // namespace ostrim

#endif
