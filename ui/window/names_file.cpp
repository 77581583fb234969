#include "ui/window/names_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QSaveFile>
#include <QString>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "ui/desktop/config_folder.h"

namespace kx {

namespace {

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::string WindowNamesPath() {
    const std::string folder = ConfigFolder();
    return folder.empty() ? folder : folder + "/names";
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
