// Stand-ins for the core's seams (seams.h), for tests and the fuzzer: a log
// pane that records its lines, a check box, a clock set by hand and a fixed
// time of day. Plain values, no test framework, so the fuzzer can use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/seams.h"

namespace kx::test {

// Keeps every line it is given. With a journal it also notes each call in
// order ("add TEXT", "replace TEXT", "repaint"), for tests of a sequence.
class RecordingLog : public LogPane {
public:
    RecordingLog() = default;
    explicit RecordingLog(std::vector<std::string>& journal) : journal_(&journal) {}

    void Add(const std::string& text) override {
        lines.push_back(text);
        Note("add " + text);
    }
    // Replacing the last line of an empty pane is a fault of the caller: it
    // is counted, journalled as such and the text kept as a new line.
    void ReplaceLast(const std::string& text) override {
        ++replacements;
        if (lines.empty()) {
            ++replacementsOfNothing;
            lines.push_back(text);
            Note("replace on an empty pane " + text);
        } else {
            lines.back() = text;
            Note("replace " + text);
        }
    }
    void RepaintNow() override {
        ++repaints;
        Note("repaint");
    }

    std::vector<std::string> lines;
    int replacements = 0;
    int replacementsOfNothing = 0;
    int repaints = 0;

private:
    void Note(const std::string& event) {
        if (journal_ != nullptr) journal_->push_back(event);
    }
    std::vector<std::string>* journal_ = nullptr;
};

// A check box that counts what is written to it.
class FakeCheckBox : public CheckBox {
public:
    explicit FakeCheckBox(bool initially = false) : checked(initially) {}
    bool Checked() const override { return checked; }
    void SetChecked(bool value) override {
        checked = value;
        ++writes;
    }
    bool checked;
    int writes = 0;
};

// Stands still unless set, or moves on by `step` at every read.
class FakeClock : public TickSource {
public:
    std::uint32_t TickCount() override {
        ++reads;
        now += step;
        return now;
    }
    std::uint32_t now = 0;
    std::uint32_t step = 0;
    int reads = 0;
};

class FakeTimeOfDay : public TimeOfDaySource {
public:
    std::string TimeOfDayText() override {
        ++reads;
        return text;
    }
    std::string TimeOfDayTextBefore(std::uint32_t milliseconds) override {
        ++reads;
        before.push_back(milliseconds);
        return text;
    }
    std::string text = "14:05:09";
    int reads = 0;
    std::vector<std::uint32_t> before;  // what each TimeOfDayTextBefore asked for
};

}  // namespace kx::test
