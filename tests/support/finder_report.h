// What the reporting finder (reporting_finder.cpp) wrote after its window
// closed: its counters and the UDP datagrams the system delivered to its
// namespace ("in_datagrams") or dropped at its socket ("rcvbuf_errors"), the
// devices its probe saw lost and the clicks on clear it saw, with their times
// on the steady clock in nanoseconds, and its resident memory over time.
//
//   const FinderReport report = ReadFinderReport(path);
//   if (report["vendor_packets"] != report["in_datagrams"]) ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kx::test {

struct FinderReport {
    std::map<std::string, std::uint64_t> values;
    std::vector<std::pair<std::int64_t, std::string>> lost;    // time, device address
    std::vector<std::pair<std::int64_t, std::string>> clears;  // time, "empty" or not
    std::vector<std::pair<std::int64_t, long>> rss;            // time, kilobytes

    // A counter's value; 0 when the report does not name it.
    std::uint64_t operator[](const std::string& key) const;
};

// An unreadable or missing file gives an empty report.
FinderReport ReadFinderReport(const std::string& path);

}  // namespace kx::test
