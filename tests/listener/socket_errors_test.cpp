#include "net/socket_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kx {
namespace {

// The tests run in the C locale, so the system's descriptions are English.
TEST(SocketErrorText, NumbersTheWindowsSocketsWayWithADescriptionEndingInAFullStop) {
    struct Case {
        int errnoValue;
        const char* text;
    };
    const Case cases[] = {
        {EMSGSIZE, "Socket Error # 10040\r\nMessage too long."},
        {EADDRINUSE, "Socket Error # 10048\r\nAddress already in use."},
        {EACCES, "Socket Error # 10013\r\nPermission denied."},
        {ENOBUFS, "Socket Error # 10055\r\nNo buffer space available."},
        {EAFNOSUPPORT, "Socket Error # 10047\r\nAddress family not supported by protocol."},
        {ENETDOWN, "Socket Error # 10050\r\nNetwork is down."},
        // No Windows Sockets equivalent: the number stays the system's own.
        {ENOMEM, "Socket Error # 12\r\nCannot allocate memory."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SocketErrorTextFromErrno(c.errnoValue), c.text);
}

}  // namespace
}  // namespace kx
