// Launchers: how a server is started somewhere other than this host. A
// launcher turns the server's path and arguments into the command line that
// is started locally instead, a program that runs the server elsewhere and
// carries its standard input, output and error: ssh, `docker exec -i`,
// `kubectl exec -i`, `srun`. The wire stays the child's stdio, so nothing
// else changes: the local child (ssh, docker, ...) is an ordinary CProcess
// child, with its error drain, grace period and kill.
//
// Give one to CApiClientInvoker::Options::launcher. The server must be on
// the remote file system at `path`; nothing is copied. The wire's handshake
// and frame lengths are in the host's byte order, so both machines must
// share it.
//
// A Launcher is a plain function object: copies share whatever it holds
// (for SshLauncher, the private control directory), and calling it from
// several threads at once is safe for the launchers made here. Each invoker
// started with a launcher keeps a copy of it for its whole life.
#ifndef OSTRIM_LAUNCHER_H
#define OSTRIM_LAUNCHER_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ostrim/export.h"

namespace ostrim {

// From the server's path and arguments to the command started locally: the
// first element is the program (searched in PATH when it holds no slash),
// the others its arguments. It may throw; the start then fails with that
// exception before anything runs.
using Launcher = std::function<std::vector<std::string>(const std::string& path,
                                                        const std::vector<std::string>& args)>;

// Where and how to reach a host with the system's OpenSSH client.
struct SshTarget {
    // A name or address, or a `Host` alias of the ssh_config in use.
    std::string host;
    // Empty: ssh's default (the config's User, else the local user).
    std::string user;
    // 0: ssh's default (the config's Port, else 22).
    int port = 0;
    // Empty: ssh's default identities (the config's IdentityFile, the agent).
    std::string identityFile;
    // Empty: the user's ~/.ssh/config and the system's ssh_config. Given, it
    // is the only configuration read (ssh -F).
    std::string configFile;
    // Extra "-o" settings, in order, e.g. "Compression=yes". They come after
    // the library's own settings, and ssh keeps the first value it gets for
    // each, so they cannot undo BatchMode or the keep-alive below. The
    // library sets LogLevel=INFO, where ssh says why it gave up, unless a
    // LogLevel is among these.
    std::vector<std::string> options;
    // Seconds between keep-alive probes on a silent connection, and how many
    // may go unanswered before ssh gives up: a dead link ends the local ssh
    // (exit status 255), and so the call, within about keepAlive x
    // keepAliveCount seconds, even with a time limit of 0. keepAlive 0 sends
    // no probes.
    int keepAlive = 5;
    int keepAliveCount = 3;
    // Seconds that connecting (TCP, then ssh's own handshake) may take before
    // ssh gives up with its reason ("Connection timed out"); 0 leaves it to
    // the system. Keep it under the invoker's time limit, so that the reason
    // reaches the log before the invoker ends ssh.
    int connectTimeout = 10;
    // Share one connection per host among all starts through this launcher
    // (ssh's ControlMaster=auto): the first start on a host sets the
    // connection up while starts on that host at the same time wait for
    // it (when Options::launcher holds this launcher itself, not a function
    // around it), later ones reuse it and start within milliseconds. The
    // set-up runs in the starting thread before the start, for at most the
    // invoker's time limit (then the start's own limit begins); one that
    // fails fails the start at once with ssh's reason. The
    // shared connection stays up for kControlPersistSeconds after its last
    // session ends.
    bool shareConnection = false;
    // Where the control sockets live, with shareConnection. Empty: a private
    // directory (mode 0700) that the library makes on the first start; once
    // the last copy of the launcher is gone (every invoker keeps one), the
    // connections in it are ended (ssh -O exit) and the directory removed,
    // so that nothing outlives the client. Given: the directory is the
    // caller's, and so are the connections in it; they end by themselves
    // kControlPersistSeconds after their last session, or with ssh -O exit.
    // Each start refuses one that another local user could plant a socket
    // in (std::invalid_argument saying which): a symbolic link, not a
    // directory, owned by another user than the effective one, or writable
    // by its group or others.
    std::string controlDirectory;
};

// How long a shared connection outlives its last session: long enough to
// carry a restart or the next server of a pool, short enough that a client
// that died leaves nothing running for long.
constexpr int kControlPersistSeconds = 30;

// Starts the server on `target.host` through the system's `ssh`:
//   ssh -T -e none -o BatchMode=yes -o LogLevel=INFO
//       -o ServerAliveInterval=<keepAlive>
//       -o ServerAliveCountMax=<keepAliveCount> -o ConnectTimeout=<...>
//       [-F config] [-l user] [-p port] [-i identity]
//       [-o ControlMaster=auto -o ControlPath=<dir>/%C -o ControlPersist=<s>]
//       [-o option]... -- <host> <remote command>
// BatchMode means ssh never prompts: a missing key or an unknown host key
// fails the start with ssh's reason on its standard error. The remote
// command is the path and each argument quoted for a POSIX shell (the
// remote login shell must be one), so that every byte arrives unchanged.
// Refuses an empty host, a negative port, keepAlive, keepAliveCount or
// connectTimeout with std::invalid_argument naming the field. The call
// refuses a remote command longer than 131071 bytes (one argument of exec,
// on both sides) with std::length_error that says what to do instead. The log
// prefix of a server started this way names the host: "[server <host>
// <local pid>] " (as long as Options::launcher holds the launcher that this
// returns, not a function wrapped around it).
OSTRIM_API Launcher SshLauncher(const SshTarget& target);

// What a server started through Slurm asks for: the settings of one job
// step, each empty (or 0) leaving Slurm's default. A plain value.
struct SlurmTarget {
    std::string partition;  // --partition
    std::string account;    // --account
    std::string qos;        // --qos
    // --time, in whole minutes; 0: the partition's default. The job (or
    // step) is ended by Slurm when it runs out (see docs/cluster.md).
    std::chrono::minutes timeLimit{0};
    int cpusPerTask = 0;     // --cpus-per-task
    std::string memory;      // --mem, in Slurm's form ("500M", "2G")
    std::string gpus;        // --gpus
    std::string gres;        // --gres, generic resources ("gpu:a100:2")
    std::string constraint;  // --constraint
    std::string nodeList;    // --nodelist
    std::string jobName;     // --job-name
    // The srun program; squeue, scontrol, scancel and salloc are taken from
    // the same directory when it holds a slash, else from PATH.
    std::string srun = "srun";
    // Extra srun options, in order, e.g. "--exclusive". They come before
    // the library's own options, and srun keeps the last value it gets for
    // each, so they cannot undo those.
    std::vector<std::string> options;
    // Run each server as a step of this job (an allocation many servers
    // share), "--jobid=<id>"; empty: each server is a job of its own.
    std::string jobId;
    // With no jobId: take the job from SLURM_JOB_ID of this process's
    // environment when it is set (a client started inside salloc or
    // sbatch). Otherwise SLURM_JOB_ID and SLURM_JOBID are removed from the
    // local srun's environment, so that each server is a job of its own.
    bool jobFromEnvironment = false;
    // Steps of one job share the CPUs given to it ("--overlap"): a server
    // waits for calls most of its life, and without sharing a second step
    // on a node holding one CPU would wait silently for the first to end.
    bool shareAllocation = true;
};

// Starts the server as one task through the system's `srun`:
//   srun [--partition=...] ... [--job-name=...] [option]... --nodes=1
//        --ntasks=1 --unbuffered --quiet [--jobid=<job> [--overlap]]
//        [--comment=<tag>] -- <path> <args>...
// (only the fields that are set), the path and arguments unchanged, no
// shell. A job of its own carries a tag of the library's in its comment, so
// that the library finds it again: the log prefix then names the node the
// server runs on ("[server <node> <local pid>] "), a start that runs out of
// time while the job is still pending cancels it and fails with Slurm's
// reason (its state and pending reason from squeue), and a server that
// had to be killed has its job or step cancelled (scancel) after the local
// srun is gone, so nothing is left on any node. The invoker's environment
// reaches the server through srun, which passes on its whole environment
// (every value unchanged, commas included); its working directory is
// entered by /bin/sh on the node before it execs the server (srun's own
// --chdir would fall back to /tmp). Refuses a negative cpusPerTask or
// timeLimit and an empty srun with std::invalid_argument naming the field.
OSTRIM_API Launcher SlurmLauncher(const SlurmTarget& target);

// Puts `prefix` before the path and the arguments, for tools that pass the
// rest of their command line through unchanged:
//   {"docker", "exec", "-i", "box"}, {"kubectl", "exec", "-i", "pod", "--"},
//   {"srun", "--quiet"}.
// An empty prefix starts the path itself.
OSTRIM_API Launcher PrefixLauncher(std::vector<std::string> prefix);

// `word` quoted for a POSIX shell: in single quotes, each quote inside as
// '\'' ; the shell reads it back as exactly `word`, empty or not.
OSTRIM_API std::string ShellQuote(const std::string& word);

}  // namespace ostrim

#endif
