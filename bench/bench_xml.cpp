// Serialize and Unserialize beside tinyxml2's own print and parse of the
// same documents: the ratio of each pair is this library's overhead.
#include <benchmark/benchmark.h>

#include <string>

#include <tinyxml2.h>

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

std::shared_ptr<CXmlData> BigRequest() {
    auto request = SmallRequest();
    std::string value(1 << 20, 'A');
    for (std::size_t i = 0; i < value.size(); ++i)
        value[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef+/"[i % 34];
    request->SetAttr("payload", value);
    return request;
}

const std::string& Text(bool big) {
    static const std::string small = SmallRequest()->Serialize();
    static const std::string large = BigRequest()->Serialize();
    return big ? large : small;
}

void BM_Serialize(benchmark::State& state) {
    auto request = state.range(0) ? BigRequest() : SmallRequest();
    for (auto _ : state) {
        std::string text = request->Serialize();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * Text(state.range(0)).size());
}

void BM_TinyPrint(benchmark::State& state) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    document.Parse(Text(state.range(0)).c_str());
    for (auto _ : state) {
        tinyxml2::XMLPrinter printer(nullptr, false, 0);
        document.Print(&printer);
        benchmark::DoNotOptimize(printer.CStr());
    }
    state.SetBytesProcessed(state.iterations() * Text(state.range(0)).size());
}

void BM_Unserialize(benchmark::State& state) {
    const std::string& text = Text(state.range(0));
    for (auto _ : state) {
        auto tree = CXmlData::Unserialize(text);
        benchmark::DoNotOptimize(tree.get());
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_TinyParse(benchmark::State& state) {
    const std::string& text = Text(state.range(0));
    for (auto _ : state) {
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        document.Parse(text.c_str());
        benchmark::DoNotOptimize(document.FirstChildElement());
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

}  // namespace

// Argument 0: small request (handle, method, two integers); 1: the same
// with one 1 MiB attribute.
BENCHMARK(BM_Serialize)->Arg(0)->Arg(1);
BENCHMARK(BM_TinyPrint)->Arg(0)->Arg(1);
BENCHMARK(BM_Unserialize)->Arg(0)->Arg(1);
BENCHMARK(BM_TinyParse)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
