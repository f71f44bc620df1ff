/*
 * Runs fixture scripts as child processes over a pair of pipes and builds the test hosts on top of
 * that. The constructor starts one long-lived script through ServeFixture, and the open write end
 * of its stdin is what keeps it serving until the destructor closes it. Faults and queries are
 * separate short runs of the same script, tied to the serving one by the shared directory name.
 * The free functions at the end scan /proc, so a test can look for processes left behind.
 */
#include "TestHosts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ProcFile.h"

namespace ostrim_test {

// A null stdinFd selects the run-to-end mode; otherwise pid must be non-null too. Output is
// appended to *out, which is not cleared first.
int RunFixtureScript(const std::string& script, const std::vector<std::string>& args,
                     std::string* out, int* stdinFd, int* pid) {
    int outPipe[2];
    int inPipe[2];
    // Close-on-exec matters here: only the dup2 copies on 0 and 1 survive the exec. If the script
    // inherited the write end of its own stdin, it would never see end of file when the parent
    // closes its end.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // These pointers go into the strings of argv, so argv must not change from here to the exec.
    for (auto& a : argv) raw.push_back(&a[0]);
    raw.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::execv(raw[0], raw.data());
        // Reached only if execv fails. _exit keeps the child from running the parent's exit
        // handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    ::close(outPipe[1]);
    ::close(inPipe[0]);
    if (child < 0) throw std::runtime_error("fork failed");
    if (stdinFd != nullptr) {
        // Serving: read up to the ready line, keep its stdin open.
        *stdinFd = inPipe[1];
        *pid = child;
        FILE* stream = ::fdopen(outPipe[0], "r");
        char line[4096];
        // End of file ends the loop too, so the 0 returned below is no proof of success;
        // ServeFixture decides from the collected text.
        while (std::fgets(line, sizeof line, stream) != nullptr) {
            *out += line;
            if (std::string(line).rfind("ready ", 0) == 0) break;
        }
        std::fclose(stream);
        return 0;
    }
    ::close(inPipe[1]);
    char buffer[4096];
    ssize_t count;
    // Drain the pipe before waiting: a script blocked on a full pipe would never exit.
    while ((count = ::read(outPipe[0], buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR))
        if (count > 0) out->append(buffer, static_cast<std::size_t>(count));
    ::close(outPipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
    // A death by signal maps above 128, so signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ServeFixture(const std::string& script, const std::vector<std::string>& args,
                         const std::string& what, int* stdinFd, int* pid) {
    std::string out;
    RunFixtureScript(script, args, &out, stdinFd, pid);
    if (out.rfind("ready ", 0) == 0 || out.find("\nready ") != std::string::npos) return {};
    ::close(*stdinFd);
    *stdinFd = -1;
    // Stdin is closed before this wait, so a script still reading it can end.
    int status = 0;
    while (::waitpid(*pid, &status, 0) == -1 && errno == EINTR) {
    }
    *pid = -1;
    const auto skip = out.find("skip: ");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77 && skip != std::string::npos) {
        // Six is the length of "skip: ", so "skip: not root\n" becomes "not root".
        std::string reason = out.substr(skip + 6);
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        return reason;
    }
    throw std::runtime_error(what + " could not be made: " + out);
}

namespace {

const char* const kScript = TESTHOSTS_SCRIPT;

std::atomic<int> runs{0};

int Run(const std::vector<std::string>& args, std::string* out, int* stdinFd, int* pid) {
    return RunFixtureScript(kScript, args, out, stdinFd, pid);
}

}  // namespace

TestHosts::TestHosts(int count) {
    // The pid separates processes and the counter separates objects within one: the first object
    // in process 4120 gets /tmp/ostrim-hosts-4120-0.
    dir_ = "/tmp/ostrim-hosts-" + std::to_string(::getpid()) + "-" + std::to_string(runs++);
    skipReason_ = ServeFixture(kScript, {"serve", std::to_string(count), dir_}, "the test hosts",
                               &stdinFd_, &pid_);
    // After a skip, hosts_ stays empty and pid_ is -1, which makes the destructor a no-op.
    if (!skipReason_.empty()) return;
    std::ifstream list(File("hosts"));
    TestHost host;
    while (list >> host.name >> host.address >> host.ns) hosts_.push_back(host);
    if (static_cast<int>(hosts_.size()) != count)
        throw std::runtime_error("the fixture made the wrong hosts");
}

TestHosts::~TestHosts() {
    if (pid_ == -1) return;
    ::close(stdinFd_);  // the script removes everything, then ends
    int status = 0;
    // Waiting here means the script's cleanup has ended before the next test starts.
    while (::waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
}

ostrim::SshTarget TestHosts::Target(const TestHost& host) const {
    ostrim::SshTarget target;
    target.host = host.name;
    target.configFile = File("ssh_config");
    target.keepAlive = 1;
    target.keepAliveCount = 2;
    target.connectTimeout = 3;
    return target;
}

std::string TestHosts::Script(const std::vector<std::string>& args) const {
    std::string out;
    // args must not be empty, as the error text uses its first element.
    const int status = Run(args, &out, nullptr, nullptr);
    if (status != 0)
        throw std::runtime_error("testhosts.sh " + args.front() + " failed with " +
                                 std::to_string(status));
    return out;
}

void TestHosts::Cut(const TestHost& host) const { Script({"cut", dir_, host.name}); }
void TestHosts::Heal(const TestHost& host) const { Script({"heal", dir_, host.name}); }
void TestHosts::Delay(const TestHost& host, int milliseconds) const {
    Script({"delay", dir_, host.name, std::to_string(milliseconds)});
}

std::vector<std::string> TestHosts::Leftovers(const TestHost& host) const {
    std::istringstream out(Script({"pids", dir_, host.name}));
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

namespace {

template <typename F>
void ForEachProcess(F&& visit) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = ::readdir(proc)) {
        // atoi gives 0 for names such as "self", which drops the entries that are not processes.
        const int pid = std::atoi(entry->d_name);
        if (pid > 0) visit(pid);
    }
    ::closedir(proc);
}

}  // namespace

// Finds direct children only, including ones that have exited but are not yet reaped.
std::vector<int> ChildrenExcept(int except) {
    std::vector<int> children;
    const int self = ::getpid();
    ForEachProcess([&](int pid) {
        const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
        // The parent's pid is the second field after the command in parentheses.
        const auto close = text.rfind(')');
        if (close == std::string::npos) return;
        // The command may itself hold a parenthesis, hence the search for the last one: "42 (a) b)
        // S 7" leaves " S 7", so the parent is 7.
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        int parent = 0;
        fields >> state >> parent;
        if (parent == self && pid != except) children.push_back(pid);
    });
    return children;
}

bool ProcessWithCommandLine(const std::string& text) {
    bool found = false;
    ForEachProcess([&](int pid) {
        const std::string line = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
        // The calling process is visited too, so text from its own command line also matches.
        if (line.find(text) != std::string::npos) found = true;
    });
    return found;
}

}  // namespace ostrim_test
