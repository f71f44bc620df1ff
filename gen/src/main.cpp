// ostrim-gen: reads interface descriptions (.oidl) and writes the C++ that
// calls and serves them (or Python, or what a plugin makes of the model).
// Exit status: 0 done, 1 errors in a description (reported on stderr as
// file:line:col: error: ...), 2 a usage error. `ostrim-gen check OLD NEW`:
// 0 compatible, 1 something breaks, 2 a usage error or an error in a file.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "CompatCheck.h"
#include "CppEmitter.h"
#include "CppNames.h"
#include "Diagnostics.h"
#include "MockEmitter.h"
#include "ModelJson.h"
#include "Output.h"
#include "Plugin.h"
#include "Resolver.h"

namespace {

struct Options {
    std::vector<std::string> files;
    std::string out = ".";
    std::vector<std::string> includePaths;
    std::string depfile;
    std::string lang = "cpp";
    bool mocks = false;
    bool dumpModel = false;
    std::string plugin;  // empty: the language's own emitter
};

struct CheckOptions {
    std::string oldFile, newFile;
    std::vector<std::string> includePaths;
    bool all = false;
    std::string format = "text";
};

const std::string kGenerator = std::string("ostrim-gen ") + OSTRIM_GEN_VERSION;

// Python is emitted by the plugin ostrim-gen-python (see docs/generator.md).
std::string PluginFor(const Options& options) {
    if (!options.plugin.empty()) return options.plugin;
    return options.lang == "python" ? "python" : "";
}

int Check(const CheckOptions& options) {
    using namespace ostrim_gen;
    ResolveOptions resolveOptions;
    resolveOptions.includePaths = options.includePaths;
    Diagnostics oldDiagnostics, newDiagnostics;
    const Model oldModel = Resolve({options.oldFile}, resolveOptions, oldDiagnostics);
    const Model newModel = Resolve({options.newFile}, resolveOptions, newDiagnostics);
    if (oldDiagnostics.HasErrors() || newDiagnostics.HasErrors()) {
        oldDiagnostics.Print(std::cerr);
        newDiagnostics.Print(std::cerr);
        return 2;
    }
    const auto changes = CheckCompatibility(oldModel, newModel);
    std::cout << FormatChanges(changes, options.all, options.format == "json");
    for (const CompatChange& change : changes) {
        if (change.Breaking()) return 1;
    }
    return 0;
}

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
    if (options.dumpModel) {
        std::cout << ModelToJson(model, kGenerator);
        return 0;
    }
    try {
        std::filesystem::create_directories(options.out);
        std::vector<std::string> outputs;
        const std::string plugin = PluginFor(options);
        if (!plugin.empty()) {
            const int status = RunPlugin(plugin, ModelToJson(model, kGenerator), options.out);
            if (status != 0) {
                std::cerr << "ostrim-gen: error: ostrim-gen-" << plugin << " failed (exit status "
                          << status << ")\n";
                return 1;
            }
            // The plugin's files are its own; the Python one's are known.
            for (std::size_t root : model.roots)
                outputs.push_back((std::filesystem::path(options.out) /
                                   (model.files[root].stem + (plugin == "python" ? ".py" : "")))
                                      .string());
        }
        for (std::size_t root : plugin.empty() ? model.roots : std::vector<std::size_t>{}) {
            const CppOutput cpp = EmitCpp(model, model.files[root]);
            const std::filesystem::path dir(options.out);
            outputs.push_back((dir / cpp.headerName).string());
            outputs.push_back((dir / cpp.sourceName).string());
            WriteIfChanged(outputs[outputs.size() - 2], cpp.header);
            WriteIfChanged(outputs.back(), cpp.source);
            if (options.mocks) {
                const File& file = model.files[root];
                WriteIfChanged((dir / MockHeaderName(file)).string(),
                               EmitMocks(model, file, kGenerator));
            }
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
    app.add_option("--lang", options.lang, "The language to emit: cpp (default) or python")
        ->check(CLI::IsMember({"cpp", "python"}));
    app.add_flag("--mocks", options.mocks,
                 "With C++, also write FILE_mock.h: a GoogleMock class per interface");
    app.add_flag("--dump-model", options.dumpModel,
                 "Print the checked model as JSON on standard output, and write nothing");
    app.add_option(
           "--plugin", options.plugin,
           "Run ostrim-gen-NAME with the model as JSON on its standard input and the output folder "
           "as its argument, instead of an emitter of the tool")
        ->type_name("NAME");
    bool version = false;
    app.add_flag("--version", version, "Print the version and exit");

    CheckOptions check;
    CLI::App* checkCommand = app.add_subcommand(
        "check",
        "Compare two versions of a description: report every change that breaks a peer built "
        "from the other (exit 1), or none (exit 0)");
    checkCommand->add_option("old", check.oldFile, "The version in use")
        ->required()
        ->type_name("OLD.oidl");
    checkCommand->add_option("new", check.newFile, "The changed version")
        ->required()
        ->type_name("NEW.oidl");
    checkCommand
        ->add_option("-I,--include-path", check.includePaths,
                     "Folder searched for imports of either version (repeatable)")
        ->type_name("DIR");
    checkCommand->add_flag("--all", check.all, "Also list the safe changes");
    checkCommand->add_option("--format", check.format, "text (default) or json")
        ->check(CLI::IsMember({"text", "json"}));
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
    if (checkCommand->parsed()) return Check(check);
    if (options.mocks && options.lang != "cpp") {
        std::cerr << "ostrim-gen: error: --mocks goes with --lang cpp\n";
        return 2;
    }
    if (options.files.empty()) {
        std::cerr << "ostrim-gen: error: no description file given\n" << app.help();
        return 2;
    }
    return Generate(options);
}
