#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/word_wrap.h"

using namespace kx;

namespace {

using Lines = std::vector<std::string>;

TEST(WordWrap, BreaksOnlyAtSpaces) {
    const struct {
        const char* text;
        std::size_t width;
        Lines lines;
    } cases[] = {
        {"", 10, {}},
        {"one", 10, {"one"}},
        {"one two three", 9, {"one two", "three"}},
        {"one two three", 7, {"one two", "three"}},
        {"one  two   three ", 20, {"one two three"}},
        // A word longer than the line is not cut, nor after a slash.
        {"the prefix /24 is a guess", 11, {"the prefix", "/24 is a", "guess"}},
        {"a 12345678901234 b", 5, {"a", "12345678901234", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WrapWords(c.text, c.width), c.lines) << c.text;
}

TEST(WordWrap, AWholePieceStaysOnOneLineWithWhatSticksToIt) {
    const std::string command = "sudo ip addr add 198.18.5.250/24 dev eth0";
    const std::string text = "for example: " + command + " (the prefix /24 is a guess)";
    const std::string whole[] = {command};
    EXPECT_EQ(WrapWords(text, 30, whole),
              (Lines{"for example:", command, "(the prefix /24 is a guess)"}));
    EXPECT_EQ(WrapWords("try " + command + ")", 60, whole), (Lines{"try " + command + ")"}));
    const std::string empty[] = {""};
    EXPECT_EQ(WrapWords("a b", 1, empty), (Lines{"a", "b"}));
}

}  // namespace
