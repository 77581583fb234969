#include "core/word_wrap.h"

#include <algorithm>

namespace kx {

namespace {

// Where the word that starts at `start` ends: at the next space, or past a
// whole piece that starts here and then at the next space.
std::size_t WordEnd(std::string_view text, std::size_t start, std::span<const std::string> whole) {
    std::size_t from = start;
    for (const std::string& piece : whole)
        if (!piece.empty() && text.substr(start).starts_with(piece))
            from = std::max(from, start + piece.size());
    const std::size_t space = text.find(' ', from);
    return space == std::string_view::npos ? text.size() : space;
}

}  // namespace

std::vector<std::string> WrapWords(std::string_view text, std::size_t width,
                                   std::span<const std::string> whole) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        const std::size_t end = WordEnd(text, at, whole);
        const std::string_view word = text.substr(at, end - at);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
        at = end;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace kx
