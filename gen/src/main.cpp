// ostrim-gen: reads interface descriptions (.oidl) and writes the C++ that
// calls and serves them. Exit status: 0 done, 1 errors in a description
// (reported on stderr as file:line:col: error: ...), 2 a usage error.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "CppEmitter.h"
#include "CppNames.h"
#include "Diagnostics.h"
#include "Output.h"
#include "Resolver.h"

namespace {

struct Options {
    std::vector<std::string> files;
    std::string out = ".";
    std::vector<std::string> includePaths;
    std::string depfile;
};

int Generate(const Options& options) {
    using namespace ostrim_gen;
    Diagnostics diagnostics;
    ResolveOptions resolveOptions;
    resolveOptions.includePaths = options.includePaths;
    const Model model = Resolve(options.files, resolveOptions, diagnostics);
    if (!diagnostics.HasErrors()) CppNames(model).CheckCollisions(diagnostics);
    if (diagnostics.HasErrors()) {
        diagnostics.Print(std::cerr);
        return 1;
    }
    try {
        std::filesystem::create_directories(options.out);
        std::vector<std::string> outputs;
        for (std::size_t root : model.roots) {
            const CppOutput cpp = EmitCpp(model, model.files[root]);
            const std::filesystem::path dir(options.out);
            outputs.push_back((dir / cpp.headerName).string());
            outputs.push_back((dir / cpp.sourceName).string());
            WriteIfChanged(outputs[outputs.size() - 2], cpp.header);
            WriteIfChanged(outputs.back(), cpp.source);
        }
        if (!options.depfile.empty()) {
            std::vector<std::string> inputs;
            for (const File& file : model.files)
                inputs.push_back(std::filesystem::absolute(file.path).string());
            // Only the first output: some build tools take one target per depfile.
            WriteIfChanged(options.depfile, DepfileText({outputs.front()}, inputs));
        }
    } catch (const std::exception& e) {
        std::cerr << "ostrim-gen: error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Reads interface descriptions (.oidl) and writes C++ proxies, stubs and types:\n"
        "FILE.oidl gives FILE.h and FILE.cpp in the output folder.",
        "ostrim-gen"};
    Options options;
    app.add_option("files", options.files, "Description files to generate code for")
        ->type_name("FILE.oidl");
    app.add_option("-o,--out", options.out,
                   "Folder for the generated files (default: the current one)")
        ->type_name("DIR");
    app.add_option("-I,--include-path", options.includePaths,
                   "Folder searched for imports after the importing file's own (repeatable)")
        ->type_name("DIR");
    app.add_option("--depfile", options.depfile,
                   "Also write a Makefile-style list of every description file read")
        ->type_name("FILE");
    bool version = false;
    app.add_flag("--version", version, "Print the version and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    if (version) {
        std::cout << "ostrim-gen " << OSTRIM_GEN_VERSION << "\n";
        return 0;
    }
    if (options.files.empty()) {
        std::cerr << "ostrim-gen: error: no description file given\n" << app.help();
        return 2;
    }
    return Generate(options);
}
