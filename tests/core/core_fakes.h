// Test stand-ins for the core's seams: a clock set by hand, a fixed
// time-of-day text and a log pane that records its lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "seams.h"

namespace kx::test {

class FakeClock : public TickSource {
public:
    std::uint32_t TickCount() override {
        ++reads;
        return now;
    }
    std::uint32_t now = 0;
    int reads = 0;
};

class FakeTimeOfDay : public TimeOfDaySource {
public:
    std::string TimeOfDayText() override {
        ++reads;
        return text;
    }
    std::string text = "14:05:09";
    int reads = 0;
};

class RecordingLog : public LogPane {
public:
    void Add(const std::string& text) override { lines.push_back(text); }
    void ReplaceLast(const std::string& text) override {
        if (lines.empty())
            lines.push_back(text);
        else
            lines.back() = text;
    }
    void RepaintNow() override {}
    std::vector<std::string> lines;
};

}  // namespace kx::test
