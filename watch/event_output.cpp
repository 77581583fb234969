#include "watch/event_output.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace kx::watch {

JsonLine EventOutput::Event(std::string_view name) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Event(name, now);
}

JsonLine EventOutput::Event(std::string_view name, const timespec& at) {
    JsonLine line;
    line.String("time", Rfc3339LocalTime(at)).String("event", name);
    return line;
}

bool EventOutput::Write(const std::string& paneText, const JsonLine& fields) {
    if (!good_) return false;
    if (json_) return WriteAll(fields.Text() + "\n");
    if (paneText.empty()) return true;
    std::string text;
    text.reserve(paneText.size() + 1);
    for (std::size_t i = 0; i < paneText.size(); ++i) {
        if (paneText[i] == '\r' && i + 1 < paneText.size() && paneText[i + 1] == '\n') continue;
        text += paneText[i];
    }
    text += '\n';
    return WriteAll(text);
}

bool EventOutput::WriteAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            good_ = false;
            error_ = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace kx::watch
