/*
 * Writes generated text to disk only when it differs from what is there, and builds the dependency
 * rule that goes with it. An unchanged file is left alone, so its timestamp stays put; a changed
 * one is replaced through a temporary file and a rename.
 */
#include "Output.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace ostrim_gen {

bool WriteIfChanged(const std::string& path, const std::string& content) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            const std::string current((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
            if (current == content) return false;
        }
    }
    // Written beside it and renamed over it, so that a reader (or a build
    // stopped halfway) never sees half a file.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        // Closed before the check, because buffered bytes may be written out only here; a full
        // disk then shows up as a failed stream, and the old file stays in place.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + temporary);
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot write " + path + ": " + error.message());
    }
    return true;
}

namespace {

std::string Escape(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '#' || c == '\\') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

}  // namespace

std::string DepfileText(const std::vector<std::string>& outputs,
                        const std::vector<std::string>& inputs) {
    std::string text;
    for (const std::string& o : outputs) text += (text.empty() ? "" : " ") + Escape(o);
    text += ":";
    for (const std::string& i : inputs) text += " \\\n  " + Escape(i);
    return text + "\n";
}

}  // namespace ostrim_gen
