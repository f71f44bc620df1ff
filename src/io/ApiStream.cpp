#include "ostrim/ApiStream.h"

namespace ostrim {

IApiStream::~IApiStream() = default;

void IApiStream::ReadInto(std::string& text) { text = Read(); }

}  // namespace ostrim
