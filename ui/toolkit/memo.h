// The log pane: a multi-line, user-editable text box that the finder appends
// its lines to. Lines are counted as displayed rows, so a wrapped line counts
// once per row, and the last displayed row can be replaced in place.
//
// Appending costs next to nothing per line: lines wait until the next frame
// (or until something reads or repaints the pane) and then go in with one
// edit at the end, followed by one trim from the start, so a flood of lines
// is laid out and painted once a frame, not once a line.
#pragma once

#include <QPlainTextEdit>
#include <QTimer>

#include "core/seams.h"

namespace kx {

class TMemo : public QPlainTextEdit, public LogPane {
public:
    explicit TMemo(QWidget* parent = nullptr);

    // The pane keeps the newest lines, whole lines dropped oldest first,
    // within both bounds, so neither a chatty network nor a day of packet
    // logging grows memory without end; the longest logged line (an 8192-byte
    // datagram in hexadecimal) fits many times over. A frame's lines go in
    // only after the oldest have made room for them, so the document never
    // holds much more than the bounds (what a full pane costs in memory is
    // measured in bench/README.md).
    static constexpr int kMaximumLines = 20000;
    static constexpr int kMaximumCharacters = 4'000'000;

    // Lines wait at most this long before they are shown.
    static constexpr int kFrameMs = 16;

    // LogPane
    void Add(const std::string& text) override;
    void ReplaceLast(const std::string& text) override;
    void RepaintNow() override;

    // Lines still waiting are part of the pane: the readers put them in first.
    int LinesCount();  // displayed rows
    QString LineText(int row);
    void Clear();

    // Puts the lines added so far into the pane now instead of at the next frame.
    void Flush();
    // The whole text, lines still waiting included.
    QString Text();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    void TrimToLimits(int roomLines = 0, int roomCharacters = 0);

    QTimer frame_;
    QString pending_;  // lines not yet in the document, joined by line breaks
    int pendingLines_ = 0;
};

}  // namespace kx
