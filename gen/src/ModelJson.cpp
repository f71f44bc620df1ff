#include "ModelJson.h"

#include <algorithm>
#include <cstdio>

namespace ostrim_gen {

namespace {

// A small writer: the model holds strings, numbers, booleans, lists and
// objects only.
class Json {
public:
    std::string text;

    void String(const std::string& value) {
        text += '"';
        for (const unsigned char c : value) {
            switch (c) {
                case '"':
                    text += "\\\"";
                    break;
                case '\\':
                    text += "\\\\";
                    break;
                case '\n':
                    text += "\\n";
                    break;
                case '\r':
                    text += "\\r";
                    break;
                case '\t':
                    text += "\\t";
                    break;
                default:
                    if (c < 0x20) {
                        char escaped[8];
                        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                        text += escaped;
                    } else {
                        text += static_cast<char>(c);  // UTF-8 passes as it is
                    }
            }
        }
        text += '"';
    }
    void Key(const char* name) {
        Comma();
        String(name);
        text += ':';
        fresh_ = true;
    }
    void Open(char bracket) {
        Comma();
        text += bracket;
        fresh_ = true;
    }
    void Close(char bracket) {
        text += bracket;
        fresh_ = false;
    }
    void Value(const std::string& value) {
        Comma();
        String(value);
    }
    void Raw(const std::string& value) {
        Comma();
        text += value;
    }
    void Member(const char* name, const std::string& value) {
        Key(name);
        Value(value);
    }

private:
    void Comma() {
        if (!fresh_) text += ',';
        fresh_ = false;
    }
    bool fresh_ = true;
};

void WriteType(Json& json, const TypeRef& type) {
    json.Open('{');
    json.Member("kind", TypeKindName(type.kind));
    switch (type.kind) {
        case TypeKind::List:
        case TypeKind::Optional:
            json.Key("element");
            WriteType(json, type.args.at(0));
            break;
        case TypeKind::Map:
            json.Key("key");
            WriteType(json, type.args.at(0));
            json.Key("value");
            WriteType(json, type.args.at(1));
            break;
        case TypeKind::Struct:
        case TypeKind::Enum:
        case TypeKind::Interface:
            json.Member("name", type.name);
            break;
        default:
            break;
    }
    json.Close('}');
}

void WriteLocation(Json& json, const Location& location) {
    json.Key("location");
    json.Open('{');
    json.Member("file", location.file);
    json.Key("line");
    json.Raw(std::to_string(location.line));
    json.Key("col");
    json.Raw(std::to_string(location.column));
    json.Close('}');
}

void WriteLiteral(Json& json, const std::optional<Literal>& literal) {
    json.Key("default");
    if (!literal) return json.Raw("null");
    json.Open('{');
    switch (literal->kind) {
        case Literal::Kind::Integer:
            json.Member("kind", "int");
            json.Member("value", literal->text);
            break;
        case Literal::Kind::Float:
            json.Member("kind", "float");
            json.Member("value", literal->text);
            break;
        case Literal::Kind::Bool:
            json.Member("kind", "bool");
            json.Member("value", literal->boolValue ? "true" : "false");
            break;
        case Literal::Kind::String:
            json.Member("kind", "string");
            json.Member("value", literal->text);
            break;
        case Literal::Kind::EnumValue:
            json.Member("kind", "enum");
            json.Member("value", literal->text);
            break;
    }
    json.Close('}');
}

void WriteFields(Json& json, const char* key, const std::vector<Field>& fields) {
    json.Key(key);
    json.Open('[');
    for (const Field& field : fields) {
        json.Open('{');
        json.Member("name", field.name);
        json.Member("wire", field.wireName);
        json.Key("type");
        WriteType(json, field.type);
        WriteLiteral(json, field.defaultValue);
        json.Member("doc", field.doc);
        WriteLocation(json, field.location);
        json.Close('}');
    }
    json.Close(']');
}

void WriteHead(Json& json, const char* kind, const std::string& name, const std::string& qualified,
               const std::string& wire, const std::string& doc, const Location& location) {
    json.Open('{');
    json.Member("kind", kind);
    json.Member("name", name);
    json.Member("qualified", qualified);
    json.Member("wire", wire);
    json.Member("doc", doc);
    WriteLocation(json, location);
}

void WriteStrings(Json& json, const char* key, const std::vector<std::string>& values) {
    json.Key(key);
    json.Open('[');
    for (const auto& value : values) json.Value(value);
    json.Close(']');
}

void WriteFile(Json& json, const File& file, bool input) {
    json.Open('{');
    json.Member("path", file.path);
    json.Member("module", file.stem);
    json.Member("package", file.package);
    json.Key("input");
    json.Raw(input ? "true" : "false");
    WriteStrings(json, "imports", file.imports);
    // Each declaration after those it needs by value: enums (defaults
    // name their values), structs, errors, interfaces.
    json.Key("declarations");
    json.Open('[');
    for (const Enum& e : file.enums) {
        WriteHead(json, "enum", e.name, e.qualifiedName, e.wireName, e.doc, e.location);
        json.Key("values");
        json.Open('[');
        for (const EnumValue& value : e.values) {
            json.Open('{');
            json.Member("name", value.name);
            json.Member("wire", value.wireName);
            json.Member("doc", value.doc);
            WriteLocation(json, value.location);
            json.Close('}');
        }
        json.Close(']');
        json.Close('}');
    }
    for (const Struct& s : file.structs) {
        WriteHead(json, "struct", s.name, s.qualifiedName, s.name, s.doc, s.location);
        WriteFields(json, "fields", s.fields);
        json.Close('}');
    }
    for (const Error& e : file.errors) {
        WriteHead(json, "error", e.name, e.qualifiedName, e.wireName, e.doc, e.location);
        json.Key("base");
        if (e.base.empty()) {
            json.Raw("null");
        } else {
            json.Value(e.base);
        }
        WriteFields(json, "fields", e.fields);
        json.Close('}');
    }
    for (const Interface& i : file.interfaces) {
        WriteHead(json, "interface", i.name, i.qualifiedName, i.name, i.doc, i.location);
        WriteStrings(json, "errors", i.errors);
        json.Key("methods");
        json.Open('[');
        for (const Method& m : i.methods) {
            json.Open('{');
            json.Member("name", m.name);
            json.Member("wire", m.wireName);
            json.Member("doc", m.doc);
            WriteFields(json, "args", m.params);
            json.Key("result");
            if (m.result) {
                WriteType(json, *m.result);
            } else {
                json.Raw("null");
            }
            WriteStrings(json, "throws", m.throws);
            json.Key("timeout_ms");
            json.Raw(m.timeoutMs ? std::to_string(*m.timeoutMs) : "null");
            json.Key("idempotent");
            json.Raw(m.idempotent ? "true" : "false");
            WriteLocation(json, m.location);
            json.Close('}');
        }
        json.Close(']');
        json.Close('}');
    }
    json.Close(']');
    json.Close('}');
}

}  // namespace

std::string ModelToJson(const Model& model, const std::string& generator) {
    Json json;
    json.Open('{');
    json.Member("format", "ostrim-gen-model");
    json.Key("version");
    json.Raw(std::to_string(kModelJsonVersion));
    json.Member("generator", generator);
    json.Key("files");
    json.Open('[');
    for (std::size_t f = 0; f < model.files.size(); ++f) {
        const bool input =
            std::find(model.roots.begin(), model.roots.end(), f) != model.roots.end();
        WriteFile(json, model.files[f], input);
    }
    json.Close(']');
    json.Close('}');
    return json.text + "\n";
}

}  // namespace ostrim_gen
