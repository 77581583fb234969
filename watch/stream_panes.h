// The log pane as a stream of lines. A window's pane can rewrite its last
// line; a stream can't, so a line is passed on only once it is final.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/seams.h"

namespace kx::watch {

// Keeps the lines of one handler (an intake, a refresh), to be paired with
// the events that handler caused.
class LineCollector : public LogPane {
public:
    void Add(const std::string& text) override { lines_.push_back(text); }
    void ReplaceLast(const std::string& text) override {
        if (lines_.empty())
            lines_.push_back(text);
        else
            lines_.back() = text;
    }
    void RepaintNow() override {}

    std::vector<std::string>& Lines() { return lines_; }

private:
    std::vector<std::string> lines_;
};

// The pane of a sweep. With `holdUntilReplaced` (the ping sweep, which
// replaces each progress line by its outcome) a line is held until it has
// been replaced and repainted, or another line follows, or the sweep ends;
// without (the hardware-address sweep) each line is passed on as it comes.
class SweepPane : public LogPane {
public:
    using Sink = std::function<void(const std::string& text)>;
    SweepPane(bool holdUntilReplaced, Sink sink)
        : hold_(holdUntilReplaced), sink_(std::move(sink)) {}

    void Add(const std::string& text) override;
    void ReplaceLast(const std::string& text) override;
    void RepaintNow() override;
    // The sweep has ended: passes on a line still held.
    void Finish();

private:
    bool hold_;
    Sink sink_;
    std::optional<std::string> held_;
    bool replaced_ = false;
};

}  // namespace kx::watch
