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

}  // namespace launch
}  // namespace ostrim

#endif
