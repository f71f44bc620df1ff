// What a launcher that keeps track of the server it started does around the
// start and the end of one local child: a scheduler's job has to be found,
// named in the log, and cancelled when the local child could not end it.
// One session per started server, owned by its invoker; called one at a
// time: Prepare, Started and Placed by the start, StartFailed by a failed
// handshake, EndedCleanly by the stop. EndTime only reads what Placed noted
// and may be called from any thread after the start.
#ifndef OSTRIM_SRC_LAUNCH_LAUNCHSESSION_H
#define OSTRIM_SRC_LAUNCH_LAUNCHSESSION_H

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launch/Launch.h"
#include "ostrim/Launcher.h"

namespace ostrim {
namespace launch {

class CLaunchSession {
public:
    virtual ~CLaunchSession();

    // The local command for the server's `path` and `args`, and in
    // `localEnvironment` what the local child's environment gets on top of
    // this process's: `environment` and `workingDirectory` must reach the
    // server through them.
    virtual Command Prepare(const std::string& path, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& environment,
                            const std::string& workingDirectory,
                            std::map<std::string, std::string>& localEnvironment) = 0;
    // The local child has started with this pid.
    virtual void Started(int localPid) = 0;
    // After the handshake: where the server runs, for the log prefix; empty
    // when it cannot be told.
    virtual std::string Placed() noexcept = 0;
    // The handshake failed and the local child has been killed: why, as the
    // scheduler tells it, with whatever it still held cancelled; empty when
    // there is nothing to add.
    virtual std::string StartFailed() noexcept = 0;
    // When the scheduler ends the server (its job's time limit), as known
    // once Placed has run; empty when there is none or it is not known.
    virtual std::optional<std::chrono::steady_clock::time_point> EndTime() const noexcept = 0;
    // The local child ended on its own, successfully: nothing is left to
    // cancel.
    virtual void EndedCleanly() noexcept = 0;
};

// A session for a launcher that keeps one, or nothing.
std::unique_ptr<CLaunchSession> SessionFor(const Launcher& launcher);

}  // namespace launch
}  // namespace ostrim

#endif
