// A channel of whole messages: what the out-of-process client sends and
// receives. Implementations decide framing and time limits; unless they say
// otherwise, one thread at a time uses a stream.
#ifndef OSTRIM_APISTREAM_H
#define OSTRIM_APISTREAM_H

#include <string>

#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API IApiStream {
public:
    virtual void Write(const std::string& text) = 0;
    virtual std::string Read() = 0;
    virtual ~IApiStream();
};

}  // namespace ostrim

#endif
