#include "tests/support/finder_report.h"

#include <fstream>
#include <sstream>

namespace kx::test {

std::uint64_t FinderReport::operator[](const std::string& key) const {
    const auto found = values.find(key);
    return found == values.end() ? 0 : found->second;
}

FinderReport ReadFinderReport(const std::string& path) {
    FinderReport report;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "lost" || key == "clear") {
            std::int64_t at = 0;
            std::string what;
            fields >> at >> what;
            (key == "lost" ? report.lost : report.clears).emplace_back(at, what);
        } else if (key == "rss") {
            std::int64_t at = 0;
            long kilobytes = 0;
            fields >> at >> kilobytes;
            report.rss.emplace_back(at, kilobytes);
        } else {
            std::uint64_t value = 0;
            fields >> value;
            report.values[key] = value;
        }
    }
    return report;
}

}  // namespace kx::test
