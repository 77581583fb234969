// The log pane: a multi-line, user-editable text box that the finder appends
// its lines to. Lines are counted as displayed rows, so a wrapped line counts
// once per row, and the last displayed row can be replaced in place.
//
// Appending costs next to nothing per line: lines wait until the next frame
// (or until something reads or repaints the pane) in a store bounded like the
// pane itself, so lines that could never be shown are dropped there unseen.
// At the frame they go in with one edit at the end, after one trim from the
// start. The text document pays per paragraph, not per character, so the
// lines of one frame share paragraphs, a few at a time, each line ended by a
// line separator (U+2028) that the layout breaks at and that every reading
// of the text (copy, save, the screen reader's text) turns into a line break.
// Only the paragraphs that can be seen are laid out, and the newest lines of
// a frame, those the pane shows at once, keep a paragraph each, as do all
// the lines of a frame that brings no more than a few hundred.
#pragma once

#include <QPlainTextEdit>
#include <QTimer>

#include <deque>
#include <functional>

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

    // Lines wait at most this long before they are shown ...
    static constexpr int kFrameMs = 16;
    // ... or twice as long after a frame of more lines than this (a flood
    // of a quarter of a million a second), four times after one of more
    // than kHeavyFloodFrameLines. What each frame costs beside its lines
    // (laying out and painting what shows) is then paid less often, and a
    // frame that brings more than the pane keeps drops the oldest before
    // they ever reach the document.
    static constexpr int kFloodFrameLines = 4000;
    static constexpr int kHeavyFloodFrameLines = 12000;

    // Lines of one frame that share a paragraph: few enough that laying out
    // the one in view costs little, enough that a flood's paragraphs cost
    // a fraction of its lines.
    static constexpr int kLinesPerParagraph = 16;
    // ... and no more characters than this, but for a line longer alone.
    static constexpr int kParagraphCharacters = 4096;
    // Frames of no more lines than this keep a paragraph a line.
    static constexpr int kGroupedAbove = 256;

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
    // The lines the pane holds (not rows), lines still waiting included.
    int StoredLines();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    void TrimToLimits(int roomLines = 0, int roomCharacters = 0);
    // Drops the oldest waiting lines beyond the pane's bounds.
    void BoundPending();
    // Lines in the document, counted again after an edit not our own.
    int DocumentLines();
    // How many rows the pane shows at once.
    int VisibleRows() const;
    void OwnEdit(const std::function<void()>& edit);

    QTimer frame_;
    // Lines not yet in the document, each ended by a line separator; the
    // oldest start at pendingStarts_.front().
    QString pending_;
    std::deque<qsizetype> pendingStarts_;
    int documentLines_ = 0;
    bool linesKnown_ = false;  // false after an edit not our own, until counted
    bool ownEdit_ = false;
};

}  // namespace kx
