#include "ui/window/names_file.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSaveFile>
#include <QString>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>

namespace kx {

namespace {

std::string HomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr)
        return found->pw_dir;
    return {};
}

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string SystemMessage(int error) { return std::system_category().message(error); }

// Makes every missing directory of `path`'s parent, each 0700 (the base
// directory rules' mode for the configuration home); the ones that exist
// stay as they are. Returns why not, or empty.
std::string MakeParentDirectories(const std::string& path) {
    const std::size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return {};
    const std::string parent = path.substr(0, last);
    for (std::size_t at = parent.find('/', 1);; at = parent.find('/', at + 1)) {
        const std::string directory = parent.substr(0, at);
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
            return directory + ": " + SystemMessage(errno);
        if (at == std::string::npos) break;
    }
    return {};
}

}  // namespace

std::string WindowNamesPath() {
    std::string base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        base = config;
    else if (const std::string home = HomeDirectory(); !home.empty())
        base = home + "/.config";
    else
        return {};
    return base + "/kxnet-finder/names";
}

bool NamesFile::Identity::operator==(const Identity& other) const {
    return error == other.error && device == other.device && inode == other.inode &&
           size == other.size && SameTime(modified, other.modified) &&
           SameTime(changed, other.changed);
}

NamesFile::NamesFile(std::string path, std::function<void(const std::string& line)> report)
    : path_(std::move(path)), report_(std::move(report)) {
    if (!report_) report_ = [](const std::string& line) { std::cerr << line << std::endl; };
    Update();
}

NamesFile::Identity NamesFile::Current() const {
    Identity identity;
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0) {
        identity.error = errno;
        return identity;
    }
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modified = status.st_mtim;
    identity.changed = status.st_ctim;
    return identity;
}

bool NamesFile::Update() {
    if (path_.empty()) return false;
    const Identity now = Current();
    if (read_ && *read_ == now) return false;
    read_ = now;
    Read();
    return true;
}

void NamesFile::Read() {
    NamesParse parse = ReadNamesFile(path_);
    for (const NamesLineError& error : parse.errors)
        report_("KXNet_sniffer: " + NamesLineErrorText(path_, error));
    names_ = std::move(parse.names);
}

std::string NamesFile::Store(const std::vector<std::string>& keys, const std::string& name) {
    if (path_.empty()) return "no home directory is known to keep the names file in";
    if (!name.empty())
        if (std::string problem = NameProblem(name); !problem.empty()) return problem;
    const NamesFileText file = ReadNamesText(path_);
    // A file that could not be read whole is never written over.
    if (!file.failure.empty()) return file.failure;
    std::string text = file.text;
    if (name.empty()) {
        for (const std::string& key : keys)
            text = NamesTextWith(text, key, "");
    } else if (!keys.empty()) {
        text = NamesTextWith(text, keys.front(), name);
    }
    if (text == file.text) return {};
    if (std::string failure = MakeParentDirectories(path_); !failure.empty()) return failure;

    QSaveFile save(QString::fromStdString(path_));
    bool saved = save.open(QIODevice::WriteOnly);
    if (saved) {
        const auto size = static_cast<qint64>(text.size());
        saved = save.write(text.data(), size) == size && save.commit();
    }
    if (!saved) {
        std::string reason = save.errorString().toStdString();
        save.cancelWriting();
        return reason;
    }
    Update();
    return {};
}

}  // namespace kx
