// The log pane's cost per logged line: the window thread's CPU time for
// frames of lines into a full pane, shown at the window's size and in its log
// font on Qt's offscreen platform, each frame painted. Beside it, in the same
// run and interleaved with it, the way the pane took lines in before: a
// plain text box given a frame's lines as one insertion of joined text, a
// paragraph a line, and the oldest paragraphs beyond 20,000 cut in one
// removal. The lines are those a flood logs: wrong-length lines and other
// packets' bytes, in turn.
#include <time.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/benchmark_main.h"
#include "bench/support/error_counting_reporter.h"
#include "bench/support/measuring_window.h"
#include "ui/toolkit/memo.h"
#include "ui/toolkit/window_fonts.h"

namespace kx::bench {
namespace {

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string LoggedLine(int i) {
    static const char* const kHex = "0123456789ABCDEF";
    if (i % 2 == 0) return "UDP packet from 10.79.0.10 has wrong length: 13 instead of 12!";
    std::string line = "10.79.0.10:5000 [";
    for (int b = 0; b < 12; ++b) {
        const int byte = (i >> (b % 4)) & 0xff;
        line += kHex[byte >> 4];
        line += kHex[byte & 15];
        line += ' ';
    }
    return line + "]";
}

// The way lines went in before: a frame's lines as one insertion, a
// paragraph each, then the oldest paragraphs beyond the bound in one cut.
class ParagraphPerLinePane : public QPlainTextEdit {
public:
    explicit ParagraphPerLinePane(QWidget* parent) : QPlainTextEdit(parent) {
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        setUndoRedoEnabled(false);
    }
    void AddFrame(const std::vector<std::string>& lines) {
        QString text;
        for (const std::string& line : lines) {
            if (!text.isEmpty() || !document()->isEmpty()) text += QLatin1Char('\n');
            text += QString::fromStdString(line);
        }
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text);
        if (document()->blockCount() > TMemo::kMaximumLines) {
            QTextCursor cut(document());
            cut.setPosition(document()
                                ->findBlockByNumber(document()->blockCount() - TMemo::kMaximumLines)
                                .position(),
                            QTextCursor::KeepAnchor);
            cut.removeSelectedText();
        }
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }
};

// Both panes shown where the window has its pane, each in a window of its own.
struct Panes {
    QWidget newWindow, oldWindow;
    TMemo* memo = new TMemo(&newWindow);
    ParagraphPerLinePane* before = new ParagraphPerLinePane(&oldWindow);
    Panes() {
        for (QWidget* window : {&newWindow, &oldWindow})
            window->resize(564, 309);
        for (QPlainTextEdit* pane :
             {static_cast<QPlainTextEdit*>(memo), static_cast<QPlainTextEdit*>(before)}) {
            pane->setFont(LogFont());
            pane->setGeometry(320, 3, 241, 285);
        }
        newWindow.show();
        oldWindow.show();
        QApplication::processEvents();
    }
};

// One frame into each pane, then what the event loop does with it (the
// paint); returns the CPU seconds each took.
std::pair<double, double> Frame(Panes& panes, const std::vector<std::string>& lines) {
    const double start = ThreadCpuSeconds();
    for (const std::string& line : lines)
        panes.memo->Add(line);
    panes.memo->Flush();
    QApplication::processEvents();
    const double between = ThreadCpuSeconds();
    panes.before->AddFrame(lines);
    QApplication::processEvents();
    return {between - start, ThreadCpuSeconds() - between};
}

// Argument: lines a frame brings (a flood of 550,000 a second brings about
// 9,000 a 16 ms frame, and 36,000 a 64 ms frame, the pane's frame in such a
// flood).
void BM_PaneCostPerLoggedLine(benchmark::State& state) {
    const int perFrame = static_cast<int>(state.range(0));
    const int measured = MeasuringWindow(240000, 24000);  // lines
    for (auto _ : state) {
        Panes panes;
        std::vector<std::vector<std::string>> frames(16);
        int n = 0;
        for (auto& frame : frames)
            for (int i = 0; i < perFrame; ++i)
                frame.push_back(LoggedLine(n++));
        // Full first: the bounds' trimming is part of each frame's cost.
        for (int filled = 0, f = 0; filled < 2 * TMemo::kMaximumLines; filled += perFrame)
            Frame(panes, frames[static_cast<std::size_t>(f++) % frames.size()]);
        double newSeconds = 0, beforeSeconds = 0;
        int lines = 0;
        for (int f = 0; lines < measured; ++f, lines += perFrame) {
            const auto [forNew, forBefore] =
                Frame(panes, frames[static_cast<std::size_t>(f) % frames.size()]);
            newSeconds += forNew;
            beforeSeconds += forBefore;
        }
        if (panes.memo->Text().count(QLatin1Char('\n')) + 1 != TMemo::kMaximumLines) {
            state.SkipWithError("the pane does not hold its bound of lines");
            return;
        }
        state.counters["ns_per_line"] = newSeconds * 1e9 / lines;
        state.counters["before_ns_per_line"] = beforeSeconds * 1e9 / lines;
        state.counters["to_before"] = newSeconds / beforeSeconds;
        state.SetIterationTime(newSeconds + beforeSeconds);
    }
}
BENCHMARK(BM_PaneCostPerLoggedLine)
    ->Arg(100)
    ->Arg(400)
    ->Arg(1000)
    ->Arg(9000)
    ->Arg(36000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kx::bench

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kx::bench::ErrorCountingReporter reporter;
    return kx::bench::BenchmarkMain(argc, argv, reporter);
}
