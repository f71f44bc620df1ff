/*
 * Finds the plugin program, starts it with a pipe as its standard input, feeds it the model and
 * waits for its exit status. The order matters: the tool drops its read end after the start,
 * writes, closes the write end so that the plugin sees the end of its input, and only then waits.
 */
#include "Plugin.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace ostrim_gen {

namespace {

// Beside this executable first, so that an installed tool finds its own
// plugins before others of the same name.
std::string FindPlugin(const std::string& program) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto beside = self.parent_path() / program;
        if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The '<=' lets a trailing empty entry count: "/bin:" is searched as "/bin" and then as ".",
    // the current directory.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    throw std::runtime_error("plugin " + program + " not found beside ostrim-gen or on PATH");
}

// Owns one descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // A copy would close the same descriptor twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Close(); }
    int Get() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace

int RunPlugin(const std::string& name, const std::string& modelJson, const std::string& outDir) {
    const std::string program = "ostrim-gen-" + name;
    const std::string path = FindPlugin(program);
    int fds[2];
    // Close-on-exec keeps the write end out of the plugin; holding it, the plugin would not reach
    // the end of its input. The dup2 action below puts a copy of the read end on standard input
    // without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe for " + program);
    Fd readEnd(fds[0]), writeEnd(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.Get(), STDIN_FILENO);
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(outDir.c_str()),
                               nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number rather than setting errno.
    if (spawned != 0)
        throw std::system_error(spawned, std::generic_category(), "cannot start " + path);
    // With the tool's own read end gone, writing to a plugin that has exited fails with EPIPE
    // instead of filling the pipe and blocking.
    readEnd.Close();

    // A plugin that stops reading must not kill the tool with SIGPIPE.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    std::size_t done = 0;
    while (done < modelJson.size()) {
        // A pipe may take only part of the data, so done advances by what was accepted.
        const ssize_t n = ::write(writeEnd.Get(), modelJson.data() + done, modelJson.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // it ended early: its status says why
        done += static_cast<std::size_t>(n);
    }
    writeEnd.Close();
    ::sigaction(SIGPIPE, &old, nullptr);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    if (WIFSIGNALED(status))
        throw std::runtime_error(program + " ended by signal " + std::to_string(WTERMSIG(status)));
    return WEXITSTATUS(status);
}

}  // namespace ostrim_gen
