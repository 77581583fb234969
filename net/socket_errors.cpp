#include "net/socket_errors.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace kx {

namespace {

// Linux errno values beside their Windows Sockets numbers.
constexpr std::pair<int, int> kErrnoToWinsock[] = {
    {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},       {EMFILE, 10024},
    {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},  {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {ENOBUFS, 10055},
    {EISCONN, 10056},         {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
    {ELOOP, 10062},           {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},    {EUSERS, 10068},
    {EDQUOT, 10069},          {ESTALE, 10070},       {EREMOTE, 10071},
};

int ErrnoForWinsock(int winsockNumber) {
    for (const auto& [errnoValue, winsock] : kErrnoToWinsock)
        if (winsock == winsockNumber) return errnoValue;
    return winsockNumber;
}

// strerror_r comes in two shapes (GNU returns the text, POSIX fills the
// buffer); these overloads take whichever the C library provides.
[[maybe_unused]] const char* DescriptionFrom(const char* gnuResult, const char*) {
    return gnuResult;
}
[[maybe_unused]] const char* DescriptionFrom(int posixResult, const char* buffer) {
    return posixResult == 0 ? buffer : "Unknown error";
}

std::string SystemDescription(int errnoValue) {
    char buffer[256] = {};
    std::string text = DescriptionFrom(strerror_r(errnoValue, buffer, sizeof buffer), buffer);
    if (text.empty() || text.back() != '.') text += '.';
    return text;
}

}  // namespace

int WinsockErrorNumber(int errnoValue) {
    for (const auto& [errnoKey, winsock] : kErrnoToWinsock)
        if (errnoKey == errnoValue) return winsock;
    return errnoValue;
}

std::string SocketErrorText(int winsockNumber) {
    const std::string description = winsockNumber == kMessageTooLong
                                        ? std::string("Message too long.")
                                        : SystemDescription(ErrnoForWinsock(winsockNumber));
    std::string text = "Socket Error # ";
    text += std::to_string(winsockNumber);
    text += "\r\n";
    text += description;
    return text;
}

std::string SocketErrorTextFromErrno(int errnoValue) {
    return SocketErrorText(WinsockErrorNumber(errnoValue));
}

}  // namespace kx
