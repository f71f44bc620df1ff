/*
 * Fetches a child that must occur exactly once; zero or two matches throw alike.
 */
#include "ostrim/IData.h"

#include <stdexcept>

namespace ostrim {

IData::~IData() = default;

DataPtr IData::GetSingleSubObj(const std::string& name) {
    DataList children = GetSubObjs(name);
    if (children.size() != 1) throw std::runtime_error("Invalid data");
    return children.front();
}

}  // namespace ostrim
