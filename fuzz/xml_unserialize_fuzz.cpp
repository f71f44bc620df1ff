// Unserialize arbitrary bytes; whatever parses must print to a text that
// parses again and prints the same: a tree survives the wire unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ostrim/XmlData.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string first;
    try {
        first = ostrim::CXmlData::Unserialize(text)->Serialize();
    } catch (const std::runtime_error&) {
        return 0;  // not a document: refusing it is the whole job
    }
    std::string second;
    try {
        second = ostrim::CXmlData::Unserialize(first)->Serialize();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "printed text does not parse again: %s\n", e.what());
        std::abort();
    }
    if (second != first) {
        std::fprintf(stderr, "round trip changed the text:\n%s\n---\n%s\n", first.c_str(),
                     second.c_str());
        std::abort();
    }
    return 0;
}
