#include "launch/ControlDirectory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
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

std::vector<std::string> Entries(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(directory + "/" + name);
    }
    ::closedir(dir);
    return names;
}

void EndMaster(const std::string& socket) {
    struct stat info {};
    if (::lstat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return;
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

CControlDirectory::~CControlDirectory() {
    if (path_.empty()) return;
    try {
        for (const auto& entry : Entries(path_)) {
            EndMaster(entry);
            ::unlink(entry.c_str());
        }
    } catch (const std::exception&) {
        // Nothing leaves a destructor; the connection then ends by itself
        // after ControlPersist.
    }
    ::rmdir(path_.c_str());
}

}  // namespace launch
}  // namespace ostrim
