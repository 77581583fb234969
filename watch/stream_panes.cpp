#include "watch/stream_panes.h"

namespace kx::watch {

void SweepPane::Add(const std::string& text) {
    Finish();
    if (!hold_) {
        sink_(text);
        return;
    }
    held_ = text;
    replaced_ = false;
}

void SweepPane::ReplaceLast(const std::string& text) {
    if (!held_) {
        sink_(text);  // the line it replaces is written already
        return;
    }
    held_ = text;
    replaced_ = true;
}

void SweepPane::RepaintNow() {
    if (replaced_) Finish();
}

void SweepPane::Finish() {
    if (!held_) return;
    std::string text = std::move(*held_);
    held_.reset();
    replaced_ = false;
    sink_(text);
}

}  // namespace kx::watch
