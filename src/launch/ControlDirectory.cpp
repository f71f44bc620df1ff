#include "launch/ControlDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "io/SystemError.h"
#include "ostrim/Process.h"

namespace ostrim {
namespace launch {

namespace {

// How long one "ssh -O exit" may take; it only talks to a local socket.
constexpr std::chrono::seconds kExitWait(5);

// Socket paths are short (about 108 bytes), and ssh adds a 40-character
// name and, while it sets a master up, 17 more: so /tmp rather than a
// TMPDIR of any length.
constexpr const char* kTemplate = "/tmp/ostrim-ssh-XXXXXX";

// The paths in `directory`, collected first: ending a master removes its
// socket while the listing would still run.
std::vector<std::string> Entries(const std::string& directory) {
    std::vector<std::string> paths;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error))
        paths.push_back(it->path().string());
    return paths;
}

void EndMaster(const std::string& socket) {
    std::error_code error;
    if (!std::filesystem::is_socket(std::filesystem::symlink_status(socket, error))) return;
    // The control path names the master exactly; the destination is not
    // looked up (any valid name does), and no configuration is read.
    CProcess exit("ssh",
                  {"-F", "/dev/null", "-o", "ControlPath=" + socket, "-O", "exit", "control"},
                  std::map<std::string, std::string>(), nullptr);
    exit.WaitForExit(kExitWait);  // the destructor kills it if it hangs
}

}  // namespace

std::string CControlDirectory::Path() {
    std::lock_guard<std::mutex> guard(lock_);
    if (path_.empty()) {
        std::string name = kTemplate;
        if (::mkdtemp(&name[0]) == nullptr)  // mode 0700
            ostrim::sys::ThrowErrno("Failed to make a control directory");
        path_ = name;
    }
    return path_;
}

void CheckControlDirectory(const std::string& directory) {
    const auto refuse = [&directory](const std::string& why) {
        throw std::invalid_argument("SshTarget: controlDirectory " + directory + " " + why);
    };
    // A trailing slash would make lstat follow a link.
    std::string path = directory;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        refuse("cannot be used: " + std::generic_category().message(errno));
    if (S_ISLNK(info.st_mode)) refuse("is a symbolic link, not a real directory");
    if (!S_ISDIR(info.st_mode)) refuse("is not a directory");
    if (info.st_uid != ::geteuid())
        refuse("is owned by uid " + std::to_string(info.st_uid) + ", not by this user (uid " +
               std::to_string(::geteuid()) + ")");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        refuse(std::string("is writable by its group or others (mode ") + mode + ")");
    }
}

CControlDirectory::~CControlDirectory() {
    if (path_.empty()) return;
    try {
        for (const auto& entry : Entries(path_)) EndMaster(entry);
    } catch (const std::exception&) {
        // Nothing leaves a destructor; the connection then ends by itself
        // after ControlPersist.
    }
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

}  // namespace launch
}  // namespace ostrim
