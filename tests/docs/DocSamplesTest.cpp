// The guide never shows code that is not built: every C and C++ block of
// README.md and docs/*.md must appear, character for character, in a file
// under examples/ (which CI builds and runs), every Python block in a file
// under python/ (which CI tests), and every description of the README in a
// description under examples/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = OSTRIM_SOURCE_DIR;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Block {
    std::string where;
    std::string code;
};

// The blocks of a Markdown text fenced with one of `fences` (```cpp and
// ```c unless given).
std::vector<Block> CodeBlocks(const fs::path& page,
                              const std::vector<std::string>& fences = {"```cpp", "```c"}) {
    std::vector<Block> blocks;
    std::istringstream in(ReadFile(page));
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (std::find(fences.begin(), fences.end(), line) == fences.end()) continue;
        Block block{page.filename().string() + ":" + std::to_string(number), ""};
        while (std::getline(in, line) && line != "```") {
            ++number;
            block.code += line + "\n";
        }
        ++number;
        blocks.push_back(block);
    }
    return blocks;
}

std::vector<fs::path> Pages() {
    std::vector<fs::path> pages{kRoot / "README.md"};
    for (const auto& entry : fs::directory_iterator(kRoot / "docs")) {
        if (entry.path().extension() == ".md") pages.push_back(entry.path());
    }
    return pages;
}

// Every file under `dir` with one of `extensions`, one after the other.
std::string AllFiles(const fs::path& dir, const std::vector<std::string>& extensions) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string ext = entry.path().extension().string();
        if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end())
            text += ReadFile(entry.path()) + "\n";
    }
    return text;
}

std::string AllExamples() { return AllFiles(kRoot / "examples", {".cpp", ".h", ".c"}); }

TEST(DocSamples, EveryCodeBlockIsPartOfABuiltExample) {
    const std::string examples = AllExamples();
    std::size_t blocks = 0;
    for (const auto& page : Pages()) {
        for (const Block& block : CodeBlocks(page)) {
            ++blocks;
            EXPECT_NE(examples.find(block.code), std::string::npos)
                << block.where << ": this sample is not in any file under examples/:\n"
                << block.code;
        }
    }
    EXPECT_GT(blocks, 0u) << "no samples found: is the guide still in docs/?";
}

TEST(DocSamples, EveryPythonBlockIsPartOfAPythonFile) {
    const std::string sources =
        AllFiles(kRoot / "python", {".py"}) + AllFiles(kRoot / "examples", {".py"});
    for (const auto& page : Pages()) {
        for (const Block& block : CodeBlocks(page, {"```python"})) {
            EXPECT_NE(sources.find(block.code), std::string::npos)
                << block.where << ": this sample is not in any file under python/ or examples/:\n"
                << block.code;
        }
    }
}

// The README's description is the phone book example's, which CI builds.
TEST(DocSamples, EveryDescriptionInTheReadmeIsPartOfAnExample) {
    const std::string descriptions = AllFiles(kRoot / "examples", {".oidl"});
    const std::vector<Block> blocks = CodeBlocks(kRoot / "README.md", {"```oidl"});
    EXPECT_FALSE(blocks.empty());
    for (const Block& block : blocks) {
        EXPECT_NE(descriptions.find(block.code), std::string::npos)
            << block.where << ": this description is not in any .oidl file under examples/:\n"
            << block.code;
    }
}

// The text of a page outside its fenced blocks, where links live.
std::string Prose(const fs::path& page) {
    std::istringstream in(ReadFile(page));
    std::string prose;
    bool inBlock = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            inBlock = !inBlock;
        } else if (!inBlock) {
            prose += line + "\n";
        }
    }
    return prose;
}

TEST(DocSamples, EveryLinkedPageAndExampleExists) {
    for (const auto& page : Pages()) {
        const std::string text = Prose(page);
        for (std::size_t at = text.find("]("); at != std::string::npos;
             at = text.find("](", at + 2)) {
            const std::size_t end = text.find(')', at);
            std::string target = text.substr(at + 2, end - at - 2);
            if (target.rfind("http", 0) == 0 || target.empty() || target[0] == '#') continue;
            target = target.substr(0, target.find('#'));
            EXPECT_TRUE(fs::exists(page.parent_path() / target))
                << page.filename() << " links to a missing " << target;
        }
    }
}

}  // namespace
