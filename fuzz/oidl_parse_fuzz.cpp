// The generator's front end on any bytes: lexing, parsing and checking end
// with errors or a model, never a crash or a hang; a model that passes
// every check is emitted, which must not fail either. The input's imports
// are looked up in memory only ("base.oidl" is a fixed small file).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CppEmitter.h"
#include "CppNames.h"
#include "Resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::pair<std::string, std::string>> others = {
        {"base.oidl",
         "package base;\nenum Colour { red, green }\nstruct Point { x: f64; }\n"
         "error Problem { code: i32; }\ninterface Shape { Area() -> f64; }\n"}};
    ostrim_gen::Diagnostics diagnostics;
    const ostrim_gen::Model model =
        ostrim_gen::ResolveText("input.oidl", text, others, diagnostics);
    if (!diagnostics.HasErrors()) ostrim_gen::CppNames(model).CheckCollisions(diagnostics);
    if (diagnostics.HasErrors()) return 0;
    for (std::size_t root : model.roots) {
        const ostrim_gen::CppOutput out = ostrim_gen::EmitCpp(model, model.files[root]);
        if (out.header.empty() || out.source.empty()) std::abort();
    }
    return 0;
}
