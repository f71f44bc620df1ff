/*
 * Notes each exception under the lock, then fills the node outside it.
 */
#include "RecordingSerializer.h"

#include <typeinfo>

namespace ostrim_test {

void RecordingSerializer::SerializeException(const std::exception& e, const ostrim::DataPtr& node) {
    // The texts are copies, but the address is for comparing only: the exception may be gone once
    // Seen() is read.
    SerializedException record{&e, typeid(e).name(), e.what()};
    {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back(record);
    }
    node->SetAttr("type", record.type);
    node->SetAttr("what", record.what);
}

std::vector<SerializedException> RecordingSerializer::Seen() const {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
}

}  // namespace ostrim_test
