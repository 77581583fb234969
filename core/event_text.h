// The log pane's words for each event: the one place where the finder's
// log lines are written. Every front end that shows lines renders them here.
#pragma once

#include <string>

#include "core/finder_events.h"
#include "core/seams.h"

namespace kx {

// The line an event writes, empty for one that writes none (a sweep over a
// single device has no separator). A line may hold CR LF pairs, which start
// further lines of the pane.
std::string EventLine(const FinderEvent& event);
// The same line appended to `line`.
void AppendEventLine(std::string& line, const FinderEvent& event);

// Writes each event into a log pane as the window's pane shows it: each
// line added, except an echo's outcome, which replaces its progress line;
// while a sweep holds the window thread the pane is repainted after each.
class PaneWriter : public FinderEventSink {
public:
    explicit PaneWriter(LogPane& pane) : pane_(pane) {}
    void Emit(const FinderEvent& event) override;

private:
    LogPane& pane_;
    std::string line_;
};

}  // namespace kx
