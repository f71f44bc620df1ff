/*
 * Compares two resolved models and records what each difference does to a mixed deployment, then
 * prints the records as text or JSON. Run walks the old model against the new one and afterwards
 * lists what the new one adds. Members go through Fields, which hands each matched pair to Type;
 * Type unwraps containers and returns to Fields for structs. A Flow value is handed down that path
 * and decides which direction a one-sided change breaks. Findings meet in Add, which merges
 * repeats, while seen_ stops structs that contain themselves from recursing without end.
 */
#include "CompatCheck.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace ostrim_gen {

namespace {

constexpr Direction kA = Direction::OldClientNewServer;
constexpr Direction kB = Direction::NewClientOldServer;

// Which way a value travels: an argument is written by the client and read
// by the server, a result or an error field the other way round.
enum class Flow { Request, Response };

// The direction in which OLD writes what NEW reads, and the reverse.
Direction OldWritesNewReads(Flow flow) { return flow == Flow::Request ? kA : kB; }
// In a request the client writes, so a new writer with an old reader means a new client on an old
// server, kB. In a response the server writes, so the same pair means a new server with an old
// client, kA.
Direction NewWritesOldReads(Flow flow) { return flow == Flow::Request ? kB : kA; }

// True when a reader has nothing to fall back on if the member is absent. This decides whether
// adding or removing a field breaks a peer or is merely reported.
bool Required(const Field& field) {
    return !field.defaultValue && field.type.kind != TypeKind::Optional;
}

// Returns the first field with this wire name, or null. The pointer refers into `fields`, so the
// vector has to outlive its use; the temporaries that ErrorType passes to Fields live until that
// call ends.
const Field* FindField(const std::vector<Field>& fields, const std::string& wire) {
    for (const Field& field : fields) {
        if (field.wireName == wire) return &field;
    }
    return nullptr;
}

// Every field of an error, its bases' first.
std::vector<Field> AllFields(const Model& model, const Error& error) {
    // The fields are copied, because the result joins several errors' lists into one that no model
    // object holds.
    std::vector<Field> fields;
    std::vector<const Error*> chain;
    // Walks from the error up to its root and inserts at the front, so for Overflow : Problem the
    // chain ends as Problem, Overflow. A base that is not found ends the walk, and so does an
    // error already in the chain, which keeps a cycle of bases from looping.
    for (const Error* e = &error; e; e = e->base.empty() ? nullptr : model.FindError(e->base)) {
        if (std::find(chain.begin(), chain.end(), e) != chain.end()) break;
        chain.insert(chain.begin(), e);
    }
    for (const Error* e : chain) fields.insert(fields.end(), e->fields.begin(), e->fields.end());
    return fields;
}

// Searches all files, since an error may have moved to another file or package and still be the
// same one on the wire. Null if there is none.
const Error* FindErrorByWire(const Model& model, const std::string& wire) {
    for (const File& file : model.files) {
        for (const Error& error : file.errors) {
            if (error.wireName == wire) return &error;
        }
    }
    return nullptr;
}

// One comparison of two models, held by reference, so both must outlive it. An object is good for
// a single Run, which moves the findings out and leaves seen_ filled.
class Checker {
public:
    Checker(const Model& oldModel, const Model& newModel) : old_(oldModel), new_(newModel) {}

    std::vector<CompatChange> Run() {
        for (const File& file : old_.files) {
            for (const Interface& was : file.interfaces) {
                const Interface* now = new_.FindInterface(was.qualifiedName);
                if (!now) {
                    // Old clients may still call the interface on a new server. New clients have
                    // no proxy for it, so the other direction is unharmed.
                    Add(was.location, "interface " + was.qualifiedName + " removed", {kA});
                } else {
                    CompareInterface(was, *now);
                }
            }
            for (const Error& was : file.errors) {
                const Error* now = FindErrorByWire(new_, was.wireName);
                if (!now) {
                    // Errors travel from server to client, so the harm is the reverse of a removed
                    // interface's: an old server can still throw what a new client has no class
                    // for.
                    Add(was.location,
                        "error " + was.wireName +
                            " removed: new clients no longer know it from old servers",
                        {kB});
                } else {
                    ErrorType(was, *now);
                }
            }
        }
        for (const File& file : new_.files) {
            for (const Interface& now : file.interfaces) {
                // An empty list of directions marks the addition as safe.
                if (!old_.FindInterface(now.qualifiedName))
                    Add(now.location, "interface " + now.qualifiedName + " added", {});
            }
            for (const Error& now : file.errors) {
                if (!FindErrorByWire(old_, now.wireName))
                    Add(now.location,
                        "error " + now.wireName +
                            " added: old clients see it as an unknown error with its type and "
                            "message",
                        {});
            }
        }
        return std::move(changes_);
    }

private:
    // A struct used both as an argument and as a result is visited once for each flow and yields
    // the same message at the same place. For a field added without a default the first visit
    // brings kA and the second kB; they are merged into one entry that breaks both.
    void Add(const Location& location, std::string message, std::vector<Direction> breaks) {
        for (CompatChange& change : changes_) {
            if (change.message == message && change.location.file == location.file &&
                change.location.line == location.line &&
                change.location.column == location.column) {
                for (Direction d : breaks) {
                    if (std::find(change.breaks.begin(), change.breaks.end(), d) ==
                        change.breaks.end())
                        change.breaks.push_back(d);
                }
                // Sorting by enum order makes the report independent of which flow was visited
                // first.
                std::sort(change.breaks.begin(), change.breaks.end());
                return;
            }
        }
        std::sort(breaks.begin(), breaks.end());
        changes_.push_back({location, std::move(message), std::move(breaks)});
    }

    void CompareInterface(const Interface& was, const Interface& now) {
        for (const Method& m : was.methods) {
            const Method* n = nullptr;
            for (const Method& candidate : now.methods) {
                if (candidate.wireName == m.wireName) n = &candidate;
            }
            const std::string what = "method " + was.name + "." + m.wireName;
            if (!n) {
                // A removed method hurts just the old client that still calls it; nothing a new
                // client sends mentions it.
                Add(m.location, what + " removed", {kA});
                continue;
            }
            if (n->name != m.name)
                Add(n->location, what + " renamed to " + n->name + ", its wire name kept", {});
            Fields(m.params, n->params, Flow::Request, "argument " + was.name + "." + m.wireName);
            if (m.result && !n->result) {
                // An old client requires the result member that a new server no longer writes. In
                // the other direction a new client does not read one.
                Add(n->location, what + ": result removed", {kA});
            } else if (!m.result && n->result) {
                Add(n->location, what + ": result added; old servers send none", {kB});
            } else if (m.result && n->result) {
                // Both default flags are false because a result has no default that could stand in
                // for a missing value.
                Type(*m.result, *n->result, false, false, Flow::Response, n->location,
                     what + " result");
            }
            for (const std::string& error : n->throws) {
                if (std::find(m.throws.begin(), m.throws.end(), error) == m.throws.end())
                    Add(n->location, what + " may now throw " + error, {});
            }
            if (m.timeoutMs != n->timeoutMs)
                Add(n->location, what + ": default deadline changed", {});
            if (m.idempotent != n->idempotent)
                Add(n->location,
                    what + (n->idempotent ? " marked idempotent" : " no longer idempotent"), {});
        }
        for (const Method& n : now.methods) {
            const bool known =
                std::any_of(was.methods.begin(), was.methods.end(),
                            [&](const Method& m) { return m.wireName == n.wireName; });
            if (!known) Add(n.location, "method " + now.name + "." + n.wireName + " added", {});
        }
    }

    // Bases are compared by wire name, so renaming a base while keeping its wire name is no
    // change. Fields are compared as flat lists with the bases' included, so moving a field
    // between an error and its base is not reported as a removal and an addition.
    void ErrorType(const Error& was, const Error& now) {
        const std::string wasBase = was.base.empty() ? "" : WireOfError(old_, was.base);
        const std::string nowBase = now.base.empty() ? "" : WireOfError(new_, now.base);
        if (wasBase != nowBase)
            Add(now.location,
                "error " + now.wireName + ": base changed; handlers of the old base miss it",
                {kA, kB});
        Fields(AllFields(old_, was), AllFields(new_, now), Flow::Response, "field " + now.wireName);
    }

    static std::string WireOfError(const Model& model, const std::string& qualified) {
        const Error* error = model.FindError(qualified);
        return error ? error->wireName : qualified;
    }

    // Members of one node: a request's arguments, a struct's or an error's
    // fields. `owner` prefixes each member's wire name in messages.
    void Fields(const std::vector<Field>& was, const std::vector<Field>& now, Flow flow,
                const std::string& owner) {
        // The first pass matches old fields to new ones and reports removals; the second reports
        // what just the new side has. Matching is by wire name, so order does not matter and a
        // rename that keeps the wire name is still the same field.
        for (const Field& f : was) {
            const Field* n = FindField(now, f.wireName);
            const std::string what = owner + "." + f.wireName;
            if (!n) {
                // A new writer leaves the field out and an old reader insists on it. For an
                // argument that is a new client on an old server, for a result or an error field
                // an old client on a new server.
                if (Required(f)) {
                    Add(f.location, what + " removed; old peers require it",
                        {NewWritesOldReads(flow)});
                } else {
                    Add(f.location, what + " removed; old peers take its default", {});
                }
                continue;
            }
            if (n->name != f.name)
                Add(n->location, what + " renamed to " + n->name + ", its wire name kept", {});
            Type(f.type, n->type, f.defaultValue.has_value(), n->defaultValue.has_value(), flow,
                 n->location, what);
            // Both members of the literal are compared because a boolean default keeps its value
            // in boolValue, while the other kinds use text.
            if (f.defaultValue && n->defaultValue &&
                (f.defaultValue->text != n->defaultValue->text ||
                 f.defaultValue->boolValue != n->defaultValue->boolValue))
                Add(n->location, what + ": default changed; each side fills in its own", {});
        }
        for (const Field& n : now) {
            if (FindField(was, n.wireName)) continue;
            const std::string what = owner + "." + n.wireName;
            // The old writer does not know the field and the new reader requires it, so a new
            // required argument breaks old clients, and a new required result field breaks new
            // clients on old servers.
            if (Required(n)) {
                Add(n.location, what + " added without a default", {OldWritesNewReads(flow)});
            } else {
                Add(n.location, what + " added", {});
            }
        }
    }

    // Compares what travels, not how it is declared. The two flags say whether the field itself
    // has a default on either side; they matter just when optionality changes, so nested calls
    // pass false.
    void Type(const TypeRef& was, const TypeRef& now, bool wasDefault, bool nowDefault, Flow flow,
              const Location& at, const std::string& what) {
        const bool wasOptional = was.kind == TypeKind::Optional;
        const bool nowOptional = now.kind == TypeKind::Optional;
        if (wasOptional != nowOptional) {
            const TypeRef& inner = wasOptional ? was.args.at(0) : now.args.at(0);
            // Turning an optional<i32> argument into i32 without a default breaks old clients,
            // which may omit it. The next branch is the mirror image: a new writer may omit what
            // an old reader requires, unless the old field has a default.
            if (wasOptional && !nowDefault) {
                Add(at, what + " made required; old peers may leave it out",
                    {OldWritesNewReads(flow)});
            } else if (nowOptional && !wasDefault) {
                Add(at, what + " made optional; old peers require it", {NewWritesOldReads(flow)});
            } else {
                Add(at,
                    what + (wasOptional ? " made required" : " made optional") +
                        "; the reader's default fills in",
                    {});
            }
            // The value types are compared as well, so optional<i32> turned into f64 gives two
            // findings: made required, and type changed from i32 to f64.
            Type(wasOptional ? inner : was, nowOptional ? inner : now, false, false, flow, at,
                 what);
            return;
        }
        const auto changed = [&] {
            Add(at, what + ": type changed from " + TypeText(was) + " to " + TypeText(now),
                {kA, kB});
        };
        // There is no notion of a compatible widening: i32 to i64 differs in kind and is reported
        // as breaking in both directions.
        if (was.kind != now.kind) return changed();
        switch (was.kind) {
            case TypeKind::List:
            case TypeKind::Optional:
                return Type(was.args.at(0), now.args.at(0), false, false, flow, at, what);
            case TypeKind::Map:
                // A key has to keep both its kind and its name, and is not looked into further.
                // Just the value type is compared in depth.
                if (was.args.at(0).kind != now.args.at(0).kind ||
                    was.args.at(0).name != now.args.at(0).name)
                    return changed();
                return Type(was.args.at(1), now.args.at(1), false, false, flow, at, what);
            case TypeKind::Interface:
                // The qualified name is enough here, because Run compares the methods of matching
                // interfaces on its own.
                if (was.name != now.name) changed();
                return;
            case TypeKind::Struct: {
                // A struct's name does not travel: its fields do.
                const Struct* s = old_.FindStruct(was.name);
                const Struct* n = new_.FindStruct(now.name);
                // The pair is entered before descending, so a struct that reaches itself through a
                // list or an optional ends here the second time. Flow is part of the key because
                // the same change can break the other direction when the struct travels back.
                if (!s || !n || !seen_.insert({was.name, now.name, flow}).second) return;
                // The owner is the struct's name, not the path that led to it. Messages from
                // different uses are therefore identical, which lets Add merge them.
                return Fields(s->fields, n->fields, flow, "field " + n->name);
            }
            case TypeKind::Enum: {
                const Enum* e = old_.FindEnum(was.name);
                const Enum* n = new_.FindEnum(now.name);
                if (!e || !n || !seen_.insert({was.name, now.name, flow}).second) return;
                return EnumValues(*e, *n, flow);
            }
            default:
                return;
        }
    }

    void EnumValues(const Enum& was, const Enum& now, Flow flow) {
        for (const EnumValue& v : was.values) {
            const bool kept =
                std::any_of(now.values.begin(), now.values.end(),
                            [&](const EnumValue& n) { return n.wireName == v.wireName; });
            // An old writer may still send the value and a new reader cannot parse it. As an
            // argument that breaks old clients, in a response new clients on old servers.
            if (!kept)
                Add(v.location, "value " + was.name + "." + v.wireName + " removed",
                    {OldWritesNewReads(flow)});
        }
        for (const EnumValue& n : now.values) {
            const bool known =
                std::any_of(was.values.begin(), was.values.end(),
                            [&](const EnumValue& v) { return v.wireName == n.wireName; });
            // Recorded as safe, since calls that do not carry the new value go on working; the
            // message holds the warning and FormatChanges shows it just when `all` is set.
            if (!known)
                Add(n.location,
                    "value " + now.name + "." + n.wireName +
                        " added; an old peer fails a call that carries it to it",
                    {});
        }
    }

    const Model& old_;
    const Model& new_;
    std::vector<CompatChange> changes_;
    // Pairs of old and new type names already compared, per flow, kept across the whole Run.
    std::set<std::tuple<std::string, std::string, Flow>> seen_;
};

void JsonString(std::string& out, const std::string& value) {
    out += '"';
    for (const unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char* hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace

std::vector<CompatChange> CheckCompatibility(const Model& oldModel, const Model& newModel) {
    return Checker(oldModel, newModel).Run();
}

const char* DirectionText(Direction direction) {
    return direction == kA ? "old clients against a new server"
                           : "new clients against an old server";
}

const char* DirectionKey(Direction direction) {
    return direction == kA ? "old-client-new-server" : "new-client-old-server";
}

// With no changes to show, the text form is an empty string while the JSON form is still a
// complete document.
std::string FormatChanges(const std::vector<CompatChange>& changes, bool all, bool json) {
    std::string out;
    bool compatible = true;
    // The verdict covers the whole list before filtering, so it does not depend on `all`.
    for (const CompatChange& change : changes) compatible = compatible && !change.Breaking();
    if (json) {
        out += "{\"version\":1,\"compatible\":";
        out += compatible ? "true" : "false";
        out += ",\"changes\":[";
        bool first = true;
        for (const CompatChange& change : changes) {
            if (!all && !change.Breaking()) continue;
            // The comma hangs on what was printed, not on the position in the list, because
            // skipped safe changes would otherwise leave a leading comma.
            if (!first) out += ',';
            first = false;
            out += "{\"file\":";
            JsonString(out, change.location.file);
            out += ",\"line\":" + std::to_string(change.location.line);
            out += ",\"col\":" + std::to_string(change.location.column);
            out += ",\"severity\":";
            out += change.Breaking() ? "\"breaking\"" : "\"safe\"";
            out += ",\"message\":";
            JsonString(out, change.message);
            out += ",\"breaks\":[";
            for (std::size_t i = 0; i < change.breaks.size(); ++i) {
                if (i) out += ',';
                out += '"';
                out += DirectionKey(change.breaks[i]);
                out += '"';
            }
            out += "]}";
        }
        out += "]}\n";
        return out;
    }
    for (const CompatChange& change : changes) {
        if (!all && !change.Breaking()) continue;
        out += change.location.file + ":" + std::to_string(change.location.line) + ":" +
               std::to_string(change.location.column) + ": ";
        out += change.Breaking() ? "breaking: " : "safe: ";
        out += change.message;
        if (change.Breaking()) {
            out += " (breaks ";
            for (std::size_t i = 0; i < change.breaks.size(); ++i) {
                if (i) out += " and ";
                out += DirectionText(change.breaks[i]);
            }
            out += ")";
        }
        out += "\n";
    }
    return out;
}

}  // namespace ostrim_gen
