// One X connection to a test display, for what a window manager would see
// and do: find a program's mapped window by its _NET_WM_PID, ask it to close
// (WM_DELETE_WINDOW) and read where it lies. Throws std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kx::test {

class XClient {
public:
    explicit XClient(const std::string& display);  // ":N"
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The mapped top-level window whose _NET_WM_PID is `pid`, or 0.
    std::uint32_t FindMappedWindowOf(int pid);
    // Waits until `pid` has a mapped top-level window; 0 when `until` passes.
    std::uint32_t WaitForMappedWindowOf(int pid, std::chrono::steady_clock::time_point until);
    // The close request a window manager sends (WM_DELETE_WINDOW).
    void RequestClose(std::uint32_t window);

private:
    std::uint32_t Atom(const char* name);
    bool IsMappedWindowOf(std::uint32_t window, int pid);
    void* connection_ = nullptr;  // xcb_connection_t
    std::uint32_t root_ = 0;
    std::uint32_t pidAtom_ = 0;
};

}  // namespace kx::test
