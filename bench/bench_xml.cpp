// Serialize and Unserialize beside tinyxml2's own print, parse and attribute
// read of the same documents: the ratio of each pair, printed at the end, is
// this library's overhead (below 1 where it is faster).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "RatioReporter.h"
#include "ostrim/XmlData.h"

namespace {

using ostrim::CXmlData;

std::shared_ptr<CXmlData> SmallRequest() {
    auto request = CXmlData::CreateNew();
    request->SetAttr("__handle", "94558294745328");
    request->SetAttr("__method", "Add");
    request->SetAttr("a", "17");
    request->SetAttr("b", "-25");
    return request;
}

std::string Cycle(const char* alphabet, std::size_t size) {
    std::string value(size, ' ');
    const std::size_t n = std::strlen(alphabet);
    for (std::size_t i = 0; i < size; ++i) value[i] = alphabet[i % n];
    return value;
}

// A request that carries one large attribute, as a 1 MiB echo does.
std::shared_ptr<CXmlData> PayloadRequest(const char* alphabet) {
    auto request = SmallRequest();
    request->SetAttr("payload", Cycle(alphabet, 1 << 20));
    return request;
}

// About 1 MiB of small elements: many children of the root, each with a few
// short attributes and one child of its own.
std::shared_ptr<CXmlData> WideTree() {
    auto root = SmallRequest();
    for (int i = 0; i < 9000; ++i) {
        auto item = root->AddSubObj("item");
        item->SetAttr("id", std::to_string(i));
        item->SetAttr("name", "element number " + std::to_string(i));
        item->SetAttr("kind", i % 3 ? "plain" : "a<b & c>d");
        item->AddSubObj("leaf")->SetAttr("v", "x");
    }
    return root;
}

struct Document {
    const char* name;
    std::shared_ptr<CXmlData> tree;
    std::string text;
    bool payload;  // whether the root has a "payload" attribute to read
};

std::vector<Document>& Documents() {
    static std::vector<Document> documents = [] {
        std::vector<Document> list;
        list.push_back({"small", SmallRequest(), {}, false});
        // The base64 alphabet: nothing to escape.
        list.push_back(
            {"payload_1MiB",
             PayloadRequest("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
             {},
             true});
        // One byte in eight needs an entity.
        list.push_back({"escaped_1MiB",
                        PayloadRequest("plain<t>ext \"q\" & 'a' UTF-8 \xc3\xa9\xe2\x82\xac"),
                        {},
                        true});
        list.push_back({"wide_1MiB", WideTree(), {}, false});
        for (Document& d : list) d.text = d.tree->Serialize();
        return list;
    }();
    return documents;
}

void Bytes(benchmark::State& state, const Document& d) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.text.size()));
}

void Serialize(benchmark::State& state, const Document* d) {
    std::string text;
    for (auto _ : state) {
        text = d->tree->Serialize();
        benchmark::DoNotOptimize(text.data());
    }
    Bytes(state, *d);
}

void SerializeInto(benchmark::State& state, const Document* d) {
    std::string text;
    for (auto _ : state) {
        d->tree->SerializeInto(text);
        benchmark::DoNotOptimize(text.data());
    }
    Bytes(state, *d);
}

void TinyPrint(benchmark::State& state, const Document* d) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    document.Parse(d->text.c_str());
    for (auto _ : state) {
        tinyxml2::XMLPrinter printer(nullptr, false, 0);
        document.Print(&printer);
        benchmark::DoNotOptimize(printer.CStr());
    }
    Bytes(state, *d);
}

void Unserialize(benchmark::State& state, const Document* d) {
    for (auto _ : state) {
        auto tree = CXmlData::Unserialize(d->text);
        benchmark::DoNotOptimize(tree.get());
    }
    Bytes(state, *d);
}

void TinyParse(benchmark::State& state, const Document* d) {
    for (auto _ : state) {
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        document.Parse(d->text.c_str());
        benchmark::DoNotOptimize(document.FirstChildElement());
    }
    Bytes(state, *d);
}

// tinyxml2 resolves entities and line ends of a value on its first read, so
// a read costs a pass of its own; these include the parse that precedes it.
void UnserializeRead(benchmark::State& state, const Document* d) {
    for (auto _ : state) {
        std::string value = CXmlData::Unserialize(d->text)->GetAttr("payload");
        benchmark::DoNotOptimize(value.data());
    }
    Bytes(state, *d);
}

void TinyParseRead(benchmark::State& state, const Document* d) {
    for (auto _ : state) {
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        document.Parse(d->text.c_str());
        std::string value = document.FirstChildElement()->Attribute("payload");
        benchmark::DoNotOptimize(value.data());
    }
    Bytes(state, *d);
}

}  // namespace

int main(int argc, char** argv) {
    using Fn = void (*)(benchmark::State&, const Document*);
    const std::pair<const char*, Fn> benchmarks[] = {
        {"Serialize", Serialize},        {"SerializeInto", SerializeInto},
        {"TinyPrint", TinyPrint},        {"Unserialize", Unserialize},
        {"TinyParse", TinyParse},        {"UnserializeRead", UnserializeRead},
        {"TinyParseRead", TinyParseRead}};
    for (const Document& d : Documents()) {
        for (const auto& b : benchmarks) {
            const bool reads = b.second == UnserializeRead || b.second == TinyParseRead;
            if (reads && !d.payload) continue;
            benchmark::RegisterBenchmark((std::string(b.first) + "/" + d.name).c_str(), b.second,
                                         &d);
        }
    }
    ostrim_bench::RatioReporter::Pairs pairs;
    const char* compared[][2] = {{"Serialize", "TinyPrint"},
                                 {"Unserialize", "TinyParse"},
                                 {"UnserializeRead", "TinyParseRead"}};
    for (const Document& d : Documents()) {
        for (const auto& pair : compared)
            pairs.emplace_back(std::string(pair[0]) + "/" + d.name,
                               std::string(pair[1]) + "/" + d.name);
    }
    benchmark::Initialize(&argc, argv);
    ostrim_bench::RatioReporter reporter("ratio (ours / tinyxml2, time per document):", pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
