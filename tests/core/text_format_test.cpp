// Hexadecimal byte text and number style.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/text_format.h"

namespace kx {
namespace {

TEST(HexByteTest, TwoUpperCaseDigits) {
    // 0, 10 and 15 need the leading zero, 16 is the first value whose high digit isn't zero, and
    // 255 is the largest byte.
    const std::vector<std::pair<std::uint8_t, const char*>> cases = {
        {0, "00"}, {10, "0A"}, {15, "0F"}, {16, "10"}, {171, "AB"}, {0x9F, "9F"}, {255, "FF"}};
    for (const auto& [byte, text] : cases)
        EXPECT_EQ(HexByte(byte), text) << int(byte);
}

struct NumberStyleCase {
    std::uint32_t value;
    const char* separator;
    const char* text;
};

TEST(NumberStyleTest, GroupsOfThreeFromTheRight) {
    // 999 and 1000 sit on either side of the first separator, 999999 and 1000000 on either side of
    // the second. 4294967295 is the largest 32-bit value, and an empty separator must leave the
    // digits ungrouped.
    const std::vector<NumberStyleCase> cases = {
        {0, ",", "0"},
        {7, ",", "7"},
        {999, ",", "999"},
        {1000, ",", "1,000"},
        {12345, ",", "12,345"},
        {100000, ",", "100,000"},
        {999999, ",", "999,999"},
        {1000000, ",", "1,000,000"},
        {4294967295u, ",", "4,294,967,295"},
        {1000000, "", "1000000"},
        {4294967295u, "", "4294967295"},
        {1234567, ".", "1.234.567"},
        {1234567, "\u00A0",
         "1\u00A0"
         "234\u00A0"
         "567"},  // a separator of several bytes
    };
    for (const NumberStyleCase& c : cases)
        EXPECT_EQ(NumberStyle(c.value, c.separator), c.text)
            << c.value << " '" << c.separator << "'";
}

}  // namespace
}  // namespace kx
