// One node of a request or response tree: string attributes and named,
// ordered lists of child nodes. Nodes are shared through std::shared_ptr; a
// tree has no lock and is used by one thread at a time. A node answers for
// names the caller knows; the library's own trees can also list theirs
// (ostrim/DataNames.h).
#ifndef OSTRIM_IDATA_H
#define OSTRIM_IDATA_H

#include <memory>
#include <string>
#include <vector>

#include "ostrim/export.h"

namespace ostrim {

class IData;
using DataPtr = std::shared_ptr<IData>;
using DataList = std::vector<DataPtr>;

class OSTRIM_API IData {
public:
    virtual bool HasSubObj(const std::string& name) = 0;
    // Appends a new, empty child of the same implementation under `name`.
    virtual DataPtr AddSubObj(const std::string& name) = 0;
    // The children under `name` in insertion order; the list is the caller's.
    virtual DataList GetSubObjs(const std::string& name) = 0;
    // The one child under `name`; throws std::runtime_error("Invalid data")
    // for none or several. Implemented here over GetSubObjs.
    virtual DataPtr GetSingleSubObj(const std::string& name);
    virtual bool HasAttr(const std::string& name) = 0;
    virtual void SetAttr(const std::string& name, const std::string& value) = 0;
    // A copy of the value; throws a std::exception when there is none.
    virtual std::string GetAttr(const std::string& name) = 0;
    virtual ~IData();
};

}  // namespace ostrim

#endif
