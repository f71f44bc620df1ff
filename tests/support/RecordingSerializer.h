// An exception serializer for tests: writes "type" (the dynamic type's
// mangled name) and "what" into the node and remembers what it was given.
#ifndef OSTRIM_TESTS_RECORDINGSERIALIZER_H
#define OSTRIM_TESTS_RECORDINGSERIALIZER_H

#include <mutex>
#include <string>
#include <vector>

#include "ostrim/IApiExceptionSerializer.h"

namespace ostrim_test {

struct SerializedException {
    const std::exception* address;
    std::string type;
    std::string what;
};

class RecordingSerializer : public ostrim::IApiExceptionSerializer {
public:
    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) override;
    std::vector<SerializedException> Seen() const;

private:
    mutable std::mutex lock_;
    std::vector<SerializedException> seen_;
};

}  // namespace ostrim_test

#endif
