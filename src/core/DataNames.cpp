/*
 * Lists a node's names by trying the two concrete types that can enumerate them, since the lookup
 * goes through an IData reference.
 */
#include "ostrim/DataNames.h"

#include <stdexcept>

#include "ostrim/SimpleMapData.h"
#include "ostrim/XmlData.h"

namespace ostrim {

namespace {

constexpr const char* kCannotList =
    "Cannot list names: the node is neither a SimpleMapData nor a CXmlData.";

}  // namespace

std::vector<std::string> ListAttrNames(const IData& node) {
    if (const auto* map = dynamic_cast<const SimpleMapData*>(&node)) return map->GetAttrNames();
    if (const auto* xml = dynamic_cast<const CXmlData*>(&node)) return xml->GetAttrNames();
    // A node of another type, such as a wrapper around one of these, is refused, not reported as
    // having no names.
    throw std::invalid_argument(kCannotList);
}

std::vector<std::string> ListSubObjNames(const IData& node) {
    if (const auto* map = dynamic_cast<const SimpleMapData*>(&node)) return map->GetSubObjNames();
    if (const auto* xml = dynamic_cast<const CXmlData*>(&node)) return xml->GetSubObjNames();
    throw std::invalid_argument(kCannotList);
}

}  // namespace ostrim
