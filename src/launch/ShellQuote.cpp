#include <string>

#include "ostrim/Launcher.h"

namespace ostrim {

std::string ShellQuote(const std::string& word) {
    std::string quoted;
    quoted.reserve(word.size() + 2);
    quoted += '\'';
    for (const char c : word) {
        // A quote cannot stand inside single quotes: close them, add an
        // escaped quote, open them again.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

}  // namespace ostrim
