/*
 * Runs a child program to completion with its three standard streams attached to scratch files,
 * then returns the exit code and what was written. The input is stored before the spawn and the
 * outputs are read only after the wait, so the steps must stay in that order. Parent and child
 * share each file's offset, which is why the parent reads and writes at explicit positions.
 */
#include "ToolRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace ostrim_test {
namespace {

// An unlinked scratch file, close-on-exec; files rather than pipes, so that
// the child never blocks on output nobody reads yet.
class ScratchFile {
public:
    ScratchFile() {
        char name[] = "/tmp/ostrim-tool-XXXXXX";
        fd_ = ::mkostemp(name, O_CLOEXEC);
        // A throw here skips the destructor, so close is never called on -1.
        if (fd_ == -1) throw std::runtime_error("mkostemp failed");
        ::unlink(name);
    }
    ~ScratchFile() { ::close(fd_); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    int Fd() const { return fd_; }
    void Write(const std::string& text) const {
        // pwrite leaves the shared offset at 0, so the child reads its input from the start.
        if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("pwrite failed");
        }
    }
    std::string Read() const {
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
            if (n <= 0) return text;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    int fd_;
};

}  // namespace

ToolResult RunTool(const std::string& path, const std::vector<std::string>& args,
                   const std::string& input) {
    ScratchFile in, out, err;
    in.Write(input);
    // The pointers borrow from path and args, which outlive the spawn; the array must end in a
    // null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose close-on-exec, so they survive into the child while the
    // original descriptors close.
    posix_spawn_file_actions_adddup2(&actions, in.Fd(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.Fd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.Fd(), STDERR_FILENO);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    // A child killed by signal 9 gives 137.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ToolResult{code, out.Read(), err.Read()};
}

}  // namespace ostrim_test
