// A folder of a test's own under /tmp, removed with everything in it when
// the test is done.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kx::test {

class TempFolder {
public:
    // `mode`: who else may enter it (mkdtemp makes it 0700).
    explicit TempFolder(mode_t mode = 0700) {
        char name[] = "/tmp/kx-test-XXXXXX";
        if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
        if (::chmod(name, mode) < 0) {
            std::filesystem::remove_all(path_);
            throw std::runtime_error("chmod " + path_ + " failed");
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace kx::test
