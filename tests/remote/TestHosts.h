// Test hosts for remote tests, made by testhosts.sh (network namespaces,
// each with its own link and sshd) and removed when this object goes, or
// when this process dies: the script ends once its standard input closes.
// The tests read names, addresses and keys from here, never from constants.
// Not safe from several threads; one object per test process is enough.
#ifndef OSTRIM_TESTS_REMOTE_TESTHOSTS_H
#define OSTRIM_TESTS_REMOTE_TESTHOSTS_H

#include <string>
#include <vector>

#include "ostrim/Launcher.h"

namespace ostrim_test {

struct TestHost {
    std::string name;     // a Host alias in the fixture's ssh_config
    std::string address;  // its address on its own link
    std::string ns;       // its network namespace
};

class TestHosts {
public:
    // Makes `count` hosts. When this machine cannot make them (not root,
    // no namespaces, a tool missing), SkipReason() says why in one line.
    // Any other failure throws std::runtime_error.
    explicit TestHosts(int count);
    ~TestHosts();
    TestHosts(const TestHosts&) = delete;
    TestHosts& operator=(const TestHosts&) = delete;

    const std::string& SkipReason() const { return skipReason_; }
    const std::vector<TestHost>& Hosts() const { return hosts_; }
    const std::string& Dir() const { return dir_; }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }
    // The script's pid: the one child of this process that is not a leak.
    int Pid() const { return pid_; }

    // A target for `host` through the fixture's ssh_config, with short
    // keep-alives so that a dead link is found within seconds.
    ostrim::SshTarget Target(const TestHost& host) const;

    // Faults on the link of `host`; each throws if the script fails.
    void Cut(const TestHost& host) const;
    void Heal(const TestHost& host) const;
    void Delay(const TestHost& host, int milliseconds) const;
    // The processes in the host's namespace besides its sshd listener, one
    // line each ("pid command line"); empty when nothing is left.
    std::vector<std::string> Leftovers(const TestHost& host) const;

private:
    std::string Script(const std::vector<std::string>& args) const;

    std::string dir_;
    std::string skipReason_;
    std::vector<TestHost> hosts_;
    int pid_ = -1;
    int stdinFd_ = -1;
};

// Runs a fixture script with `args` and returns its exit status, its stdout
// in `out`. With `stdinFd`, the script serves: this returns once it printed
// its "ready " line (or ended), leaving its stdin open in *stdinFd and its
// pid in *pid for the caller to close and reap.
int RunFixtureScript(const std::string& script, const std::vector<std::string>& args,
                     std::string* out, int* stdinFd, int* pid);

// Starts a fixture script that serves (`args` begin with "serve"): empty
// once it is ready, its stdin and pid in *stdinFd and *pid; or the reason
// it gave for skipping (77), with nothing left running. Any other failure
// throws std::runtime_error "<what> could not be made: <its output>".
std::string ServeFixture(const std::string& script, const std::vector<std::string>& args,
                         const std::string& what, int* stdinFd, int* pid);

// The pids of this process's children other than `except`.
std::vector<int> ChildrenExcept(int except);
// Whether some process's command line holds `text`.
bool ProcessWithCommandLine(const std::string& text);

}  // namespace ostrim_test

#endif
