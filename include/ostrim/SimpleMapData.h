// The in-memory IData tree used by the in-process and callback transports.
// Children are shared between the lists and whoever else holds them, so a
// child outlives its parent while someone holds it. No lock: even the lookup
// GetSubObjs changes the node (it enters the name), so one thread at a time.
#ifndef OSTRIM_SIMPLEMAPDATA_H
#define OSTRIM_SIMPLEMAPDATA_H

#include <map>
#include <string>
#include <vector>

#include "ostrim/IData.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API SimpleMapData : public IData {
public:
    SimpleMapData();
    bool HasSubObj(const std::string& name) override;
    DataPtr AddSubObj(const std::string& name) override;
    // Enters `name` with an empty list when it is new, so HasSubObj then
    // answers true.
    DataList GetSubObjs(const std::string& name) override;
    bool HasAttr(const std::string& name) override;
    void SetAttr(const std::string& name, const std::string& value) override;
    // Throws std::runtime_error("No attribute found.") for a missing name.
    std::string GetAttr(const std::string& name) override;
    ~SimpleMapData() override;

    // The names of this node's attributes, and of its child lists (every
    // name HasSubObj answers true for, so also a list that GetSubObjs
    // entered empty), each in byte order of the names, the order the node
    // keeps them in. For code that walks a tree it did not build: a
    // generic echo, forwarding or logging stub (see also DataNames.h).
    std::vector<std::string> GetAttrNames() const;
    std::vector<std::string> GetSubObjNames() const;

private:
    std::map<std::string, std::string> attributes_;
    std::map<std::string, DataList> subObjects_;
};

}  // namespace ostrim

#endif
