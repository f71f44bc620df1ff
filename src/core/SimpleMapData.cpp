#include "ostrim/SimpleMapData.h"

#include <memory>
#include <stdexcept>

namespace ostrim {

SimpleMapData::SimpleMapData() = default;

SimpleMapData::~SimpleMapData() = default;

bool SimpleMapData::HasSubObj(const std::string& name) {
    return subObjects_.find(name) != subObjects_.end();
}

DataPtr SimpleMapData::AddSubObj(const std::string& name) {
    // One allocation for the node and its count instead of two.
    DataPtr child = std::make_shared<SimpleMapData>();
    subObjects_[name].push_back(child);
    return child;
}

DataList SimpleMapData::GetSubObjs(const std::string& name) { return subObjects_[name]; }

bool SimpleMapData::HasAttr(const std::string& name) {
    return attributes_.find(name) != attributes_.end();
}

void SimpleMapData::SetAttr(const std::string& name, const std::string& value) {
    // Copies the value straight into a new entry instead of first making an
    // empty one and assigning to it.
    attributes_.insert_or_assign(name, value);
}

std::string SimpleMapData::GetAttr(const std::string& name) {
    auto it = attributes_.find(name);
    if (it == attributes_.end()) throw std::runtime_error("No attribute found.");
    return it->second;
}

std::vector<std::string> SimpleMapData::GetAttrNames() const {
    std::vector<std::string> names;
    names.reserve(attributes_.size());
    for (const auto& entry : attributes_) names.push_back(entry.first);
    return names;
}

std::vector<std::string> SimpleMapData::GetSubObjNames() const {
    std::vector<std::string> names;
    names.reserve(subObjects_.size());
    for (const auto& entry : subObjects_) names.push_back(entry.first);
    return names;
}

}  // namespace ostrim
