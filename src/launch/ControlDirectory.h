// A private directory for ssh's control sockets, made (mode 0700) on first
// use. Its destructor ends every connection whose socket is in it
// (ssh -O exit, bounded) and removes the directory, so that no shared
// connection outlives the launchers and invokers that used it.
// Path may be called from several threads.
#ifndef OSTRIM_SRC_LAUNCH_CONTROLDIRECTORY_H
#define OSTRIM_SRC_LAUNCH_CONTROLDIRECTORY_H

#include <mutex>
#include <string>

namespace ostrim {
namespace launch {

class CControlDirectory {
public:
    CControlDirectory() = default;
    ~CControlDirectory();
    CControlDirectory(const CControlDirectory&) = delete;
    CControlDirectory& operator=(const CControlDirectory&) = delete;

    // The directory, made now if it does not exist yet; throws
    // std::system_error when it cannot be made.
    std::string Path();

private:
    std::mutex lock_;
    std::string path_;  // guarded by lock_; empty until made
};

// Refuses, with std::invalid_argument saying which rule `directory` breaks,
// a control directory that another local user could plant a socket in: it
// must be a real directory (not a symbolic link), owned by the effective
// user, and writable by neither its group nor others.
void CheckControlDirectory(const std::string& directory);

}  // namespace launch
}  // namespace ostrim

#endif
