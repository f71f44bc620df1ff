#include "Diagnostics.h"

#include <fmt/format.h>

namespace ostrim_gen {

std::string Source::Line(int line) const {
    std::size_t start = 0;
    for (int i = 1; i < line; ++i) {
        start = text.find('\n', start);
        if (start == std::string::npos) return {};
        ++start;
    }
    std::size_t end = text.find('\n', start);
    std::string result =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!result.empty() && result.back() == '\r') result.pop_back();
    return result;
}

void Diagnostics::AddSource(std::shared_ptr<const Source> source) {
    sources_.push_back(std::move(source));
}

void Diagnostics::Error(const Location& location, std::string message) {
    errors_.push_back({location, std::move(message)});
}

void Diagnostics::Print(std::ostream& out) const {
    for (const Diagnostic& d : errors_) {
        if (d.location.line == 0) {
            out << fmt::format("{}: error: {}\n", d.location.file, d.message);
            continue;
        }
        out << fmt::format("{}:{}:{}: error: {}\n", d.location.file, d.location.line,
                           d.location.column, d.message);
        for (const auto& source : sources_) {
            if (source->path != d.location.file) continue;
            std::string line = source->Line(d.location.line);
            // Tabs stay tabs under the caret, so that it lines up in a terminal.
            std::string pad;
            for (int i = 0; i + 1 < d.location.column && i < static_cast<int>(line.size()); ++i)
                pad += line[i] == '\t' ? '\t' : ' ';
            out << line << '\n' << pad << "^\n";
            break;
        }
    }
}

}  // namespace ostrim_gen
