#include "watch/metrics/metrics_textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "net/owned_fd.h"

namespace kx::watch {

namespace {

[[noreturn]] void Fail(const std::string& path, int error) {
    throw std::runtime_error("--metrics-file " + path + ": " + std::strerror(error));
}

}  // namespace

void WriteFileAtomically(const std::string& path, const std::string& text) {
    std::vector<char> name(path.begin(), path.end());
    const std::string suffix = ".tmp.XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    OwnedFd file(::mkostemp(name.data(), O_CLOEXEC));
    if (!file.valid()) Fail(path, errno);
    const std::string temporary(name.data());
    const auto removeAndFail = [&temporary, &path](int error) {
        ::unlink(temporary.c_str());
        Fail(path, error);
    };
    // mkostemp makes the file private; the collector runs as another user.
    if (::fchmod(file.get(), 0644) < 0) removeAndFail(errno);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            removeAndFail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // A failed close can be a failed write (NFS, a full disk).
    if (::close(file.release()) < 0) removeAndFail(errno);
    if (::rename(temporary.c_str(), path.c_str()) < 0) removeAndFail(errno);
}

bool MetricsTextfile::Update(const std::string& text, Clock::time_point now) {
    if (writtenAt_ && text == written_ && now - *writtenAt_ < kRewriteAfter) return false;
    WriteFileAtomically(path_, text);
    written_ = text;
    writtenAt_ = now;
    return true;
}

}  // namespace kx::watch
