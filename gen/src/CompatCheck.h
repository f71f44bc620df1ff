// `ostrim-gen check OLD NEW`: what a changed description does to peers built
// from the other version. The wire is keyed by names, so declarations and
// members are matched by their wire names (interfaces by their qualified
// names) and values are compared where they travel: arguments from client
// to server, results and errors back. Each change is judged for both
// directions of a mixed deployment; docs/compat.md has the rules as a table.
#ifndef OSTRIM_GEN_COMPATCHECK_H
#define OSTRIM_GEN_COMPATCHECK_H

#include <string>
#include <vector>

#include "Model.h"

namespace ostrim_gen {

// The two mixed deployments a change can break.
enum class Direction {
    OldClientNewServer,  // servers updated first
    NewClientOldServer,  // clients updated first
};

struct CompatChange {
    // In NEW, or in OLD for something removed.
    Location location;
    std::string message;
    // Empty for a safe change.
    std::vector<Direction> breaks;

    bool Breaking() const { return !breaks.empty(); }
};

// Every change, breaking and safe, in the order of OLD's declarations and
// then NEW's additions; one entry per place and message.
std::vector<CompatChange> CheckCompatibility(const Model& oldModel, const Model& newModel);

// "old clients against a new server" and the reverse.
const char* DirectionText(Direction direction);
// "old-client-new-server" and the reverse, for JSON.
const char* DirectionKey(Direction direction);

// The report: text lines in the diagnostics' form ("file:line:col:
// breaking: ..."), safe ones only with `all`; or one JSON document.
std::string FormatChanges(const std::vector<CompatChange>& changes, bool all, bool json);

}  // namespace ostrim_gen

#endif
