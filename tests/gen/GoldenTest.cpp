// The emitted code of the descriptions under golden/ equals the checked-in
// files beside them, so that every change to it is reviewed as a diff.
// tools/refresh-golden.sh writes them anew.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CppEmitter.h"
#include "Resolver.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Golden, EmittedCodeMatchesTheCheckedInFiles) {
    const fs::path dir = fs::path(OSTRIM_GEN_TEST_DIR) / "golden";
    std::vector<std::string> descriptions;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".oidl") descriptions.push_back(entry.path().string());
    ASSERT_GE(descriptions.size(), 2u);
    ostrim_gen::Diagnostics diagnostics;
    const ostrim_gen::Model model = ostrim_gen::Resolve(descriptions, {}, diagnostics);
    std::ostringstream errors;
    diagnostics.Print(errors);
    ASSERT_FALSE(diagnostics.HasErrors()) << errors.str();
    for (std::size_t root : model.roots) {
        const ostrim_gen::CppOutput out = ostrim_gen::EmitCpp(model, model.files[root]);
        EXPECT_EQ(out.header, Read(dir / out.headerName))
            << out.headerName << " differs: run tools/refresh-golden.sh and review the diff";
        EXPECT_EQ(out.source, Read(dir / out.sourceName))
            << out.sourceName << " differs: run tools/refresh-golden.sh and review the diff";
    }
}

}  // namespace
