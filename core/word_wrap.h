// Long sentences laid into lines for a tooltip: lines break only where the
// text has a space, and a command the user may copy stays on one line.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// The words of `text` filled into lines of at most `width` characters (UTF-8
// bytes count as characters only roughly, which is enough for a tooltip). A
// word longer than that gets a line of its own, unbroken. Each piece of
// `whole` found in the text counts as one word, with what sticks to its end
// ("…dev eth0)"). Runs of spaces between words become line ends or one space.
std::vector<std::string> WrapWords(std::string_view text, std::size_t width,
                                   std::span<const std::string> whole = {});

}  // namespace kx
