#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/device_names.h"

using namespace kx;

namespace {

const MacAddress kPumpMac{0x00, 0x16, 0x42, 0x01, 0x02, 0x05};

std::string Errors(const NamesParse& parse) {
    std::string text;
    for (const NamesLineError& error : parse.errors)
        text += std::to_string(error.line) + ": " + error.message + "\n";
    return text;
}

TEST(DeviceNamesTest, EachKindOfKeyNamesADeviceAndTheSerialComesFirst) {
    const NamesParse parse = ParseNames(
        "\xEF\xBB\xBF# the plant's devices\n"
        "\n"
        "517\tBoiler room\n"
        "00-16-42-01-02-05   Hall pump  \r\n"
        "  10.0.0.9 Gate (north) # not a comment\n"
        "198.18.0.1 Café Zürich\n");
    ASSERT_EQ(Errors(parse), "");
    const DeviceNames& names = parse.names;
    EXPECT_EQ(names.NameOf(517, kPumpMac, "10.0.0.9"), "Boiler room");
    EXPECT_EQ(names.NameOf(0, kPumpMac, "10.0.0.9"), "Hall pump");
    EXPECT_EQ(names.NameOf(99, MacAddress{}, "10.0.0.9"), "Gate (north) # not a comment");
    EXPECT_EQ(names.NameOf(0, std::nullopt, "198.18.0.1"), "Café Zürich");
    EXPECT_EQ(names.NameOf(0, std::nullopt, "198.18.0.2"), "");
    EXPECT_TRUE(ParseNames("# nothing\n").names.Empty());
}

TEST(DeviceNamesTest, BadLinesAreReportedWithTheirNumberAndTheGoodOnesKept) {
    const std::string longName(65, 'x');
    const NamesParse parse = ParseNames(
        "517 Boiler\n"
        "0 zero\n"                // 2
        "10.0.0.256 Gate\n"       // 3
        "00:16:42:01:02 Short\n"  // 4
        "10.0.0.9\n"              // 5
        "10.0.0.8 " +
        longName +
        "\n"                      // 6
        "10.0.0.7 \xC3\x28\n"     // 7
        "10.0.0.6 tab\x7Fhere\n"  // 8
        "517 Again\n"             // 9
        "00:16:42:01:02:05 Pump\n"
        "00-16-42-01-02-05 Pump again\n"  // 11
        "10.0.0.5 " +
        std::string(64, 'y') + "\n");
    EXPECT_EQ(Errors(parse),
              "2: \"0\" is not a serial number, a hardware address or an IPv4 address\n"
              "3: \"10.0.0.256\" is not a serial number, a hardware address or an IPv4 address\n"
              "4: \"00:16:42:01:02\" is not a serial number, a hardware address or an IPv4 "
              "address\n"
              "5: no name after \"10.0.0.9\"\n"
              "6: the name is longer than 64 characters\n"
              "7: the name is not valid UTF-8\n"
              "8: the name holds a control character\n"
              "9: \"517\" is named already on line 1\n"
              "11: \"00-16-42-01-02-05\" is named already on line 10\n");
    EXPECT_EQ(parse.names.NameOf(517, std::nullopt, ""), "Boiler");
    EXPECT_EQ(parse.names.NameOf(0, kPumpMac, ""), "Pump");
    EXPECT_EQ(parse.names.NameOf(0, std::nullopt, "10.0.0.5"), std::string(64, 'y'));
    EXPECT_EQ(NamesLineErrorText("names", parse.errors.front()),
              "names:2: \"0\" is not a serial number, a hardware address or an IPv4 address");
}

TEST(DeviceNamesTest, SixtyFourCharactersAreCountedNotBytes) {
    std::string name;
    for (int i = 0; i < 64; ++i)
        name += "é";
    EXPECT_EQ(NameProblem(name), "");
    EXPECT_EQ(NameProblem(name + "é"), "the name is longer than 64 characters");
    EXPECT_EQ(NameProblem(" padded"), "the name begins or ends with a blank");
    EXPECT_EQ(NameProblem(""), "the name is empty");
    EXPECT_EQ(NameProblem("\xED\xA0\x80"), "the name is not valid UTF-8");  // a surrogate
}

TEST(DeviceNamesTest, SettingANameKeepsEveryOtherLine) {
    const std::string file =
        "# names\n"
        "00-16-42-01-02-05 Old pump\n"
        "10.0.0.9 Gate\n"
        "bad line\n";
    EXPECT_EQ(NamesTextWith(file, "00:16:42:01:02:05", "New pump"),
              "# names\n00:16:42:01:02:05 New pump\n10.0.0.9 Gate\nbad line\n");
    EXPECT_EQ(NamesTextWith(file, "517", "Boiler"), file + "517 Boiler\n");
    EXPECT_EQ(NamesTextWith(file, "10.0.0.9", ""),
              "# names\n00-16-42-01-02-05 Old pump\nbad line\n");
    EXPECT_EQ(NamesTextWith("10.0.0.9 Gate", "517", "Boiler"), "10.0.0.9 Gate\n517 Boiler\n");
    EXPECT_EQ(NamesTextWith("", "517", "Boiler"), "517 Boiler\n");
    // A byte order mark is no part of the first line's key: its entry is
    // replaced, not named twice.
    const std::string bom = "\xEF\xBB\xBF";
    EXPECT_EQ(NamesTextWith(bom + "517 Old\n", "517", "Boiler"), bom + "517 Boiler\n");
    EXPECT_EQ(NamesTextWith(bom + "517 Old\n", "517", ""), bom);
}

TEST(DeviceNamesTest, AMissingFileHasNoNamesAndAnUnreadableOneSaysWhy) {
    const NamesParse missing = ReadNamesFile("/nonexistent/kx-names");
    EXPECT_TRUE(missing.errors.empty());
    EXPECT_TRUE(missing.names.Empty());

    const NamesParse directory = ReadNamesFile("/");
    ASSERT_EQ(directory.errors.size(), 1u);
    EXPECT_EQ(NamesLineErrorText("/", directory.errors[0]), "/: Is a directory");

    const std::string fifo = ::testing::TempDir() + "kx-names-fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const NamesParse pipe = ReadNamesFile(fifo);  // returns at once: no writer is waited for
    ::unlink(fifo.c_str());
    ASSERT_EQ(pipe.errors.size(), 1u);
    EXPECT_EQ(pipe.errors[0].message, "not a regular file");

    const std::string path = ::testing::TempDir() + "kx-names-test";
    std::ofstream(path) << "517 Boiler\nnope\n";
    const NamesParse read = ReadNamesFile(path);
    std::remove(path.c_str());
    EXPECT_EQ(read.names.NameOf(517, std::nullopt, ""), "Boiler");
    EXPECT_EQ(Errors(read),
              "2: \"nope\" is not a serial number, a hardware address or an IPv4 address\n");
}

}  // namespace
