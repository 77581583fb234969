// One HTTP GET over a new TCP connection to an IPv4 address, for tests and
// benchmarks that read a metrics endpoint or a Prometheus server's API.
// HTTP/1.0, so the server closes the connection after its answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kx::test {

struct HttpResponse {
    int status = 0;  // 0: no answer could be read
    std::string headers;
    std::string body;
};

struct HttpTarget {
    std::string address;  // dotted decimal
    std::uint16_t port = 0;
    std::string netns{};  // the namespace to connect from; empty: the caller's
};

// `path` with its query ("/api/v1/query?query=up"); `extraHeaders` as
// "Name: value". Throws std::runtime_error when it can't connect or the
// answer does not come within `limit`.
HttpResponse HttpGet(const HttpTarget& target, const std::string& path,
                     const std::vector<std::string>& extraHeaders = {},
                     Millis limit = Millis{5000});

// `text` with its reserved characters percent-encoded, for a query string.
std::string UrlEncoded(const std::string& text);

}  // namespace kx::test
