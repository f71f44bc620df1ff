// Listing the names in a node of any of the library's own trees, for code
// that walks a tree it did not build: a generic echo, forwarding or logging
// stub sees its request only as an IData, which cannot list names. The
// request of an in-process call is a SimpleMapData, that of a call to a
// server executable a CXmlData, and both can; a DataDllWrap (a node behind
// another library's C table) cannot, since the table has no slot for it.
// Same thread rule as the tree itself: one thread at a time.
#ifndef OSTRIM_DATANAMES_H
#define OSTRIM_DATANAMES_H

#include <string>
#include <vector>

#include "ostrim/IData.h"
#include "ostrim/export.h"

namespace ostrim {

// The node's attribute names and its child-list names, in the order its
// implementation gives them (SimpleMapData::GetAttrNames, CXmlData::
// GetAttrNames and their GetSubObjNames). Throw std::invalid_argument for a
// node of any other implementation.
OSTRIM_API std::vector<std::string> ListAttrNames(const IData& node);
OSTRIM_API std::vector<std::string> ListSubObjNames(const IData& node);

}  // namespace ostrim

#endif
