#include "launch/SshCommand.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "launch/ControlDirectory.h"
#include "ostrim/Process.h"
#include "ostrim/ProcessExitCode.h"

namespace ostrim {

namespace {

// The longest single argument Linux passes to exec (MAX_ARG_STRLEN, with
// its NUL); ssh hands the remote command on as one, on both sides.
constexpr std::size_t kLongestRemoteCommand = 128 * 1024 - 1;

// How long a master's set-up may take beyond the connect timeout
// (authentication, the first session), or in all when there is none.
constexpr std::chrono::seconds kSetUpMargin(10);
constexpr std::chrono::seconds kSetUpWithoutTimeout(60);
// How long a killed set-up may take to end and leave its last words.
constexpr std::chrono::milliseconds kEndWait(500);

void RefuseNegative(int value, const char* field) {
    if (value < 0) throw std::invalid_argument(std::string("SshTarget: negative ") + field);
}

bool SetsLogLevel(const std::vector<std::string>& options) {
    return std::any_of(options.begin(), options.end(), [](const std::string& option) {
        std::string key = option.substr(0, option.find_first_of("= \t"));
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return key == "loglevel";
    });
}

// A master known to be up this recently is taken to be up still: it lives
// on for kControlPersistSeconds after its last session, and should it be
// gone after all, the start sets one up itself (ControlMaster=auto).
constexpr std::chrono::seconds kRecentlyUp(10);

}  // namespace

namespace launch {

// One per destination and control directory in this process: whoever holds
// its lock sets the master up, and when it was last known to be up.
struct MasterState {
    std::mutex lock;
    std::optional<std::chrono::steady_clock::time_point> upAt;  // guarded by lock
};

// Keeps a launcher's MasterState (and so what it knows) for as long as a
// copy of the launcher lives; found on its first use.
struct MasterPin {
    std::mutex lock;
    std::shared_ptr<MasterState> state;  // guarded by lock
};

namespace {

// The state of `key` (its options and host) in this process, shared by all
// launchers that have it.
std::shared_ptr<MasterState> Master(const std::string& key) {
    static std::mutex mapLock;
    static std::map<std::string, std::weak_ptr<MasterState>> masters;
    std::lock_guard<std::mutex> guard(mapLock);
    for (auto it = masters.begin(); it != masters.end();)
        it = it->second.expired() ? masters.erase(it) : std::next(it);
    auto& entry = masters[key];
    auto master = entry.lock();
    if (!master) {
        master = std::make_shared<MasterState>();
        entry = master;
    }
    return master;
}

}  // namespace

CSshCommand::CSshCommand(const SshTarget& target) : target_(target) {
    if (target_.host.empty()) throw std::invalid_argument("SshTarget: empty host");
    RefuseNegative(target_.port, "port");
    RefuseNegative(target_.keepAlive, "keepAlive");
    RefuseNegative(target_.keepAliveCount, "keepAliveCount");
    RefuseNegative(target_.connectTimeout, "connectTimeout");
    if (target_.shareConnection && target_.controlDirectory.empty())
        privateDirectory_ = std::make_shared<CControlDirectory>();
    if (target_.shareConnection) masterPin_ = std::make_shared<MasterPin>();
}

std::vector<std::string> CSshCommand::Options() const {
    std::vector<std::string> command = {"ssh", "-T", "-e", "none", "-o", "BatchMode=yes"};
    const auto option = [&command](const std::string& setting) {
        command.push_back("-o");
        command.push_back(setting);
    };
    // ssh says why it gave up (a keep-alive timed out, a refused key) at
    // this level, and a quiet LogLevel in the user's configuration would
    // hide it; the target's own options may still choose one.
    if (!SetsLogLevel(target_.options)) option("LogLevel=INFO");
    option("ServerAliveInterval=" + std::to_string(target_.keepAlive));
    option("ServerAliveCountMax=" + std::to_string(target_.keepAliveCount));
    if (target_.connectTimeout > 0)
        option("ConnectTimeout=" + std::to_string(target_.connectTimeout));
    if (!target_.configFile.empty()) {
        command.push_back("-F");
        command.push_back(target_.configFile);
    }
    if (!target_.user.empty()) {
        command.push_back("-l");
        command.push_back(target_.user);
    }
    if (target_.port != 0) {
        command.push_back("-p");
        command.push_back(std::to_string(target_.port));
    }
    if (!target_.identityFile.empty()) {
        command.push_back("-i");
        command.push_back(target_.identityFile);
    }
    if (target_.shareConnection) {
        std::string directory;
        if (privateDirectory_) {
            directory = privateDirectory_->Path();
        } else {
            CheckControlDirectory(target_.controlDirectory);
            directory = target_.controlDirectory;
        }
        option("ControlMaster=auto");
        // %C: a hash of the local host, remote host, port and user, short
        // enough for a socket path and one per destination.
        option("ControlPath=" + directory + "/%C");
        option("ControlPersist=" + std::to_string(kControlPersistSeconds));
    }
    for (const auto& setting : target_.options) option(setting);
    return command;
}

std::vector<std::string> CSshCommand::operator()(const std::string& path,
                                                 const std::vector<std::string>& args) const {
    // ssh hands the remote shell one string, which it splits again.
    std::string remote = ShellQuote(path);
    for (const auto& arg : args) remote += ' ' + ShellQuote(arg);
    if (remote.size() > kLongestRemoteCommand)
        throw std::length_error(
            "SshLauncher: the remote command is " + std::to_string(remote.size()) +
            " bytes, more than the " + std::to_string(kLongestRemoteCommand) +
            " that ssh carries; pass large data in calls or in a file on the remote host, not "
            "in arguments or the environment");
    std::vector<std::string> command = Options();
    command.push_back("--");
    command.push_back(target_.host);
    command.push_back(std::move(remote));
    return command;
}

void CSshCommand::PrepareSharedConnection(const ostrim::LoggerPtr& logger,
                                          std::chrono::seconds limit) const {
    if (!target_.shareConnection) return;
    const std::vector<std::string> base = Options();
    std::string key;
    for (const auto& word : base) key += word + '\0';
    key += target_.host;
    std::shared_ptr<MasterState> master;
    {
        std::lock_guard<std::mutex> guard(masterPin_->lock);
        if (!masterPin_->state) masterPin_->state = Master(key);
        master = masterPin_->state;
    }
    // Held while the master is set up, so others wait for it and find it.
    std::lock_guard<std::mutex> guard(master->lock);
    if (master->upAt && std::chrono::steady_clock::now() - *master->upAt < kRecentlyUp) return;
    const auto start = [&](std::vector<std::string> tail, const ostrim::LoggerPtr& log) {
        std::vector<std::string> args(base.begin() + 1, base.end());
        args.insert(args.end(), tail.begin(), tail.end());
        return CProcess(base.front(), args, std::map<std::string, std::string>(), log,
                        CProcess::kDefaultErrorTail, std::string(), target_.host);
    };
    std::optional<CProcessExitCode> ending;
    try {
        // Only asks the local socket; no connection is made, and "no
        // master" is no news worth a log line.
        CProcess check = start({"-O", "check", "--", target_.host}, nullptr);
        ending = check.WaitForExit(kSetUpMargin);  // the destructor kills it if it hangs
    } catch (const std::exception&) {
        return;  // the end of a child cannot be known here; the start does without
    }
    if (ending && *ending) {
        master->upAt = std::chrono::steady_clock::now();
        return;
    }
    auto wait = target_.connectTimeout > 0
                    ? std::chrono::seconds(target_.connectTimeout) + kSetUpMargin
                    : kSetUpWithoutTimeout;
    if (limit.count() > 0) wait = std::min(wait, limit);
    // One session that does nothing: ssh sets the master up, leaves it in
    // the background (ControlPersist) and ends once the session has.
    CProcess setUp = start({"-n", "--", target_.host, "exit 0"}, logger);
    bool killed = false;
    try {
        ending = setUp.WaitForExit(wait);
        if (!ending) {
            setUp.Terminate();
            killed = true;
            ending = setUp.WaitForExit(kEndWait);
        }
    } catch (const std::exception&) {
        return;
    }
    if (!killed && ending && *ending) {
        master->upAt = std::chrono::steady_clock::now();
        return;
    }
    // The start would fail the same way, only later: fail it now, as a
    // start fails, with ssh's reason.
    std::string how;
    if (killed) {
        how = "no connection within " + std::to_string(wait.count()) + " s; ssh was killed.";
        if (ending && !ending->GetErrorText().empty())
            how += " Error message: " + ending->GetErrorText();
    } else {
        try {
            ending->GenerateException();
        } catch (const std::exception& e) {
            how = e.what();
        }
    }
    try {
        throw std::runtime_error("The shared connection to " + target_.host +
                                 " could not be set up: " + how);
    } catch (const std::exception& cause) {
        if (logger) logger->Error("Setting up a shared ssh connection failed.", cause);
        std::throw_with_nested(std::runtime_error("Failed to read root handler"));
    }
}

}  // namespace launch

Launcher SshLauncher(const SshTarget& target) { return launch::CSshCommand(target); }

}  // namespace ostrim
