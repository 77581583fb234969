// The window's names file: where it lives, how its bad lines are told, when
// it is read again.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ui/window/names_file.h"

using namespace kx;

namespace {

// Sets (or, for nothing, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(NamesFileTest, LivesInTheConfigurationHomeOrInHomesDotConfig) {
    const std::string account = ::getpwuid(::getuid())->pw_dir;
    const struct {
        std::optional<std::string> configHome;
        std::optional<std::string> home;
        std::string path;
    } cases[] = {
        {"/cfg", "/home/u", "/cfg/kxnet-finder/names"},
        {std::nullopt, "/home/u", "/home/u/.config/kxnet-finder/names"},
        {"", "/home/u", "/home/u/.config/kxnet-finder/names"},
        {"relative/cfg", "/home/u", "/home/u/.config/kxnet-finder/names"},  // not absolute: ignored
        {std::nullopt, std::nullopt, account + "/.config/kxnet-finder/names"},
    };
    for (const auto& c : cases) {
        ScopedEnv config("XDG_CONFIG_HOME", c.configHome);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(WindowNamesPath(), c.path) << c.configHome.value_or("(unset)");
    }
}

// The window has no exit code: each bad line is one line on standard error
// with the file and line number, and the good lines still name devices. A
// file is read again only when it changed, so a bad line is told once.
TEST(NamesFileTest, BadLinesAreToldOnceEachWithPathAndLineAndTheGoodOnesCount) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("names").toStdString();
    const auto write = [&](const QByteArray& text) {
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    write("517 Boiler\nnonsense here\n10.0.0.9\n10.0.0.7 Gate\n");
    std::vector<std::string> told;
    NamesFile names(path, [&](const std::string& line) { told.push_back(line); });
    EXPECT_EQ(told,
              (std::vector<std::string>{
                  "KXNet_sniffer: " + path +
                      ":2: \"nonsense\" is not a serial number, a hardware address or an IPv4 "
                      "address",
                  "KXNet_sniffer: " + path + ":3: no name after \"10.0.0.9\""}));
    EXPECT_EQ(names.Names().NameOf(517, std::nullopt, ""), "Boiler");
    EXPECT_EQ(names.Names().NameOf(0, std::nullopt, "10.0.0.7"), "Gate");

    told.clear();
    EXPECT_FALSE(names.Update()) << "unchanged: not read again";
    EXPECT_TRUE(told.empty());

    write("10.0.0.7 Hall\n");  // same inode, new size
    EXPECT_TRUE(names.Update());
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(names.Names().NameOf(0, std::nullopt, "10.0.0.7"), "Hall");
    EXPECT_EQ(names.Names().NameOf(517, std::nullopt, ""), "");

    ASSERT_TRUE(QFile::remove(QString::fromStdString(path)));
    EXPECT_TRUE(names.Update());
    EXPECT_TRUE(names.Names().Empty()) << "no file, no names, nothing to tell";
    EXPECT_TRUE(told.empty());

    ASSERT_TRUE(QDir().mkdir(QString::fromStdString(path)));
    EXPECT_TRUE(names.Update());
    EXPECT_EQ(told, std::vector<std::string>{"KXNet_sniffer: " + path + ": Is a directory"});
}

}  // namespace
