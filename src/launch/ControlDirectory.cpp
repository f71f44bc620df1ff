#include "launch/ControlDirectory.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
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
