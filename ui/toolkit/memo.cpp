#include "ui/toolkit/memo.h"

#include <algorithm>
#include <vector>

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include "ui/toolkit/pane_accessible.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kx {

namespace {

// The layout of a block, laid out now if the pane has not done so yet.
QTextLayout* LaidOut(const QPlainTextEdit& pane, const QTextBlock& block) {
    pane.document()->documentLayout()->blockBoundingRect(block);
    return block.layout();
}

int RowsOf(const QPlainTextEdit& pane, const QTextBlock& block) {
    QTextLayout* layout = LaidOut(pane, block);
    return layout != nullptr ? std::max(1, layout->lineCount()) : 1;
}

constexpr QChar kLineSeparator(QChar::LineSeparator);

// Row `index` of `block`, without the line separator that may end it; a
// block not laid out counts as one row, all of it.
struct RowPlace {
    QTextBlock block;
    int start = 0;
    int length = 0;
};

RowPlace PlaceInBlock(const QPlainTextEdit& pane, const QTextBlock& block, int index) {
    QTextLayout* layout = LaidOut(pane, block);
    if (layout == nullptr || layout->lineCount() == 0) return {block, 0, block.length() - 1};
    const QTextLine line = layout->lineAt(index);
    int length = line.textLength();
    if (length > 0 && block.text().at(line.textStart() + length - 1) == kLineSeparator) --length;
    return {block, line.textStart(), length};
}

bool FindRow(const QPlainTextEdit& pane, int row, RowPlace& place) {
    if (row < 0) return false;
    int first = 0;
    for (QTextBlock block = pane.document()->begin(); block.isValid(); block = block.next()) {
        const int rows = RowsOf(pane, block);
        if (row < first + rows) {
            place = PlaceInBlock(pane, block, row - first);
            return true;
        }
        first += rows;
    }
    return false;
}

void ReplaceRow(const RowPlace& place, const QString& text) {
    QTextCursor cursor(place.block);
    cursor.setPosition(place.block.position() + place.start);
    cursor.setPosition(place.block.position() + place.start + place.length,
                       QTextCursor::KeepAnchor);
    cursor.insertText(text);
}

// The last line, not counting the empty block after a final line break.
QTextBlock LastLineBlock(const QPlainTextEdit& pane) {
    const QTextBlock last = pane.document()->lastBlock();
    return last.length() <= 1 && last != pane.document()->begin() ? last.previous() : last;
}

// A block's lines end in line separators: their count is kept in the
// block's user state (-1: not counted yet, or edited by the user since).
int SeparatorsIn(QTextBlock block) {
    if (block.userState() >= 0) return block.userState();
    const int separators = static_cast<int>(block.text().count(kLineSeparator));
    block.setUserState(separators);
    return separators;
}

// Lines wholly before `position`.
int LinesBefore(const QTextDocument& text, int position) {
    int lines = 0;
    for (QTextBlock block = text.begin(); block.isValid(); block = block.next()) {
        if (block.position() + block.length() <= position) {
            lines += SeparatorsIn(block) + 1;
            continue;
        }
        if (position > block.position())
            lines += static_cast<int>(
                block.text().left(position - block.position()).count(kLineSeparator));
        break;
    }
    return lines;
}

// Where the line after the `lines`-th from the start begins.
int StartAfterLines(const QTextDocument& text, int lines) {
    for (QTextBlock block = text.begin(); block.isValid(); block = block.next()) {
        const int here = SeparatorsIn(block) + 1;
        if (lines < here) {
            if (lines == 0) return block.position();
            const QString line = block.text();
            qsizetype at = -1;
            for (int i = 0; i < lines; ++i)
                at = line.indexOf(kLineSeparator, at + 1);
            return block.position() + static_cast<int>(at) + 1;
        }
        lines -= here;
    }
    return text.characterCount() - 1;
}

// The first line start at or after `position`; `position` itself when the
// line there is the last (it loses its beginning).
int LineStartFrom(const QTextDocument& text, int position) {
    const QTextBlock block = text.findBlock(position);
    const int within = position - block.position();
    if (within == 0) return position;
    const qsizetype at = block.text().indexOf(kLineSeparator, within - 1);
    if (at >= 0) return block.position() + static_cast<int>(at) + 1;
    return block.next().isValid() ? block.next().position() : position;
}

bool BreaksLine(QChar ch) {
    const char16_t c = ch.unicode();
    return c == u'\n' || c == u'\r' || c == QChar::LineSeparator ||
           c == QChar::ParagraphSeparator || c == 0xfdd0 ||
           c == 0xfdd1;  // what the document would take as a paragraph's end
}

// Laying out a run of text with no place to wrap costs the square of its
// length, and a paragraph is laid out whole whenever any of it shows. So the
// pane keeps no longer unbroken run, and no longer line, than these: beyond
// them the text goes on in a line of its own, where the pane would have
// wrapped it anyway. The longest logged line stays whole.
constexpr int kLongestRun = 1024;
constexpr int kLongestLine = 32768;

// What a frame of a flood fills, kept for the next one: a buffer allocated
// afresh every frame costs more in page faults than its lines in the document.
constexpr qsizetype kKeptPendingCapacity = 1024 * 1024;
constexpr qsizetype kCompactAbove = 64 * 1024;

QString WithLongLinesBroken(const QString& text) {
    if (text.size() <= kLongestRun) return text;
    QString out;
    out.reserve(text.size() + text.size() / kLongestRun + 1);
    int line = 0, run = 0;
    for (const QChar ch : text) {
        if (ch == QLatin1Char('\n')) {
            line = run = 0;
        } else {
            if (run == kLongestRun || line == kLongestLine) {
                out += QLatin1Char('\n');
                line = run = 0;
            }
            ++line;
            run = ch.isSpace() ? 0 : run + 1;
        }
        out += ch;
    }
    return out;
}

QString PaneText(QString text) {
    if (text.contains(QLatin1Char('\r')))
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return WithLongLinesBroken(text);
}

}  // namespace

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUndoRedoEnabled(false);
    setTabChangesFocus(true);  // Tab moves on to the next control
    frame_.setSingleShot(true);
    frame_.setInterval(kFrameMs);
    connect(&frame_, &QTimer::timeout, this, [this] { Flush(); });
    // The user's edits (typing, pasting, cutting) may add or remove lines
    // anywhere: the blocks they touched are counted again when next needed.
    connect(document(), &QTextDocument::contentsChange, this, [this](int from, int, int added) {
        if (ownEdit_) return;
        linesKnown_ = false;
        const QTextBlock last = document()->findBlock(from + added);
        for (QTextBlock block = document()->findBlock(from); block.isValid();
             block = block.next()) {
            block.setUserState(-1);
            if (block == last) break;
        }
    });
}

void TMemo::OwnEdit(const std::function<void()>& edit) {
    struct Own {
        bool& flag;
        ~Own() { flag = false; }
    } own{ownEdit_};
    ownEdit_ = true;
    edit();
}

void TMemo::Add(const std::string& text) {
    const qsizetype from = pending_.size();
    pendingStarts_.push_back(from);
    // A logged line is short plain ASCII, mostly without a line break: it
    // goes in as it is, looked at once.
    bool plain = text.size() <= kLongestRun;
    bool breaks = false;
    for (const char c : text) {
        if (c == '\r' || static_cast<unsigned char>(c) >= 0x80) {
            plain = false;
            break;
        }
        breaks = breaks || c == '\n';
    }
    if (plain)
        pending_ += QLatin1String(text.data(), static_cast<qsizetype>(text.size()));
    else
        pending_ += PaneText(QString::fromStdString(text));
    // Every kind of line break inside the text ends a line of its own.
    if (!plain || breaks) {
        QChar* const begin = pending_.data();
        for (qsizetype i = from; i < pending_.size(); ++i) {
            if (!BreaksLine(begin[i])) continue;
            begin[i] = kLineSeparator;
            pendingStarts_.push_back(i + 1);
        }
    }
    pending_ += kLineSeparator;
    BoundPending();
    if (!frame_.isActive()) frame_.start();
}

// Whole lines, oldest first, go before they ever reach the document: after
// this frame's insertion and trim they would be gone anyway.
void TMemo::BoundPending() {
    while (pendingStarts_.size() > 1 &&
           (pendingStarts_.size() > static_cast<std::size_t>(kMaximumLines) ||
            pending_.size() - pendingStarts_.front() > kMaximumCharacters))
        pendingStarts_.pop_front();
    // What was dropped is given back now and then, never once a line: once
    // it is a third of the buffer, so that the buffer stays within half as
    // much again as the lines it keeps.
    const qsizetype dropped = pendingStarts_.front();
    if (dropped > kCompactAbove && dropped > pending_.size() / 3) {
        pending_.remove(0, dropped);
        for (qsizetype& start : pendingStarts_)
            start -= dropped;
    }
}

int TMemo::VisibleRows() const {
    // With room for a row cut in half at the top and one at the bottom.
    return viewport()->height() / std::max(1, fontMetrics().lineSpacing()) + 2;
}

int TMemo::DocumentLines() {
    if (!linesKnown_) {
        documentLines_ = 0;
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
            documentLines_ += SeparatorsIn(block) + 1;
        linesKnown_ = true;
    }
    return documentLines_;
}

int TMemo::StoredLines() {
    Flush();
    if (document()->isEmpty()) return 0;
    // A final line break leaves an empty last block that is not a line.
    return DocumentLines() - (LastLineBlock(*this) != document()->lastBlock() ? 1 : 0);
}

void TMemo::Flush() {
    frame_.stop();
    if (pendingStarts_.empty()) return;
    const UnannouncedEdit unannounced(*this);
    // Taken out first: whatever the edit's signals call sees no lines waiting.
    QString text;
    text.swap(pending_);
    std::deque<qsizetype> starts;
    starts.swap(pendingStarts_);
    // The oldest lines dropped unseen leave the buffer first.
    if (const qsizetype dropped = starts.front(); dropped > 0) {
        text.remove(0, dropped);
        for (qsizetype& start : starts)
            start -= dropped;
    }
    const int lines = static_cast<int>(starts.size());
    frame_.setInterval(lines > kHeavyFloodFrameLines ? 4 * kFrameMs
                       : lines > kFloodFrameLines    ? 2 * kFrameMs
                                                     : kFrameMs);
    text.chop(1);  // the last line's separator
    // A new paragraph every few lines of a flood's frame; the newest, which
    // the pane shows now, one each, so that no more than what shows is laid
    // out. A frame of a few hundred lines costs more in layout when grouped
    // than its paragraphs would.
    const int ownParagraphs = lines > kGroupedAbove ? lines - VisibleRows() : 0;
    // Long lines (a big datagram's bytes) keep a paragraph each: a
    // paragraph is laid out whole when any of it shows.
    std::vector<int> paragraphLines{1};  // of each new paragraph, in order
    qsizetype paragraphFrom = 0;
    for (int i = 1; i < lines; ++i) {
        const qsizetype from = starts[static_cast<std::size_t>(i)];
        const qsizetype to = i + 1 < lines ? starts[static_cast<std::size_t>(i) + 1] : text.size();
        if (paragraphLines.back() == kLinesPerParagraph || i >= ownParagraphs ||
            to - paragraphFrom > kParagraphCharacters) {
            text[from - 1] = QLatin1Char('\n');
            paragraphLines.push_back(1);
            paragraphFrom = from;
        } else {
            ++paragraphLines.back();
        }
    }
    // An empty last block (an empty pane, or text the user ended with a line
    // break) takes the first line itself, so no blank line appears before it.
    const bool intoLastBlock = document()->lastBlock().length() <= 1;

    // Room first, so that the document never holds much more than its bounds.
    TrimToLimits(lines, static_cast<int>(text.size()) + 1);
    const int at = document()->characterCount() - 1;
    OwnEdit([&] {
        QTextCursor cursor(document());
        // One edit, begun before the cursor moves: the cursor's place on
        // screen is not worked out per insertion, nor for where it starts.
        cursor.beginEditBlock();
        cursor.movePosition(QTextCursor::End);
        if (!intoLastBlock) cursor.insertText(QStringLiteral("\n"));
        cursor.insertText(text);
        cursor.endEditBlock();
    });
    // The buffer is kept for the next frame's lines, unless a burst made it big.
    text.resize(0);
    if (pending_.isEmpty() && text.capacity() <= kKeptPendingCapacity) pending_.swap(text);
    documentLines_ += intoLastBlock ? lines - 1 : lines;
    // Until a paragraph is laid out (when it first shows) the scroll bar
    // counts it as one row per line, as it would count a line's paragraph.
    // The block the first line went into may hold the user's text: it is
    // counted again; the new ones hold the lines they were made of.
    bool counted = false;
    QTextBlock block = document()->findBlock(at);
    block.setUserState(-1);
    if (!intoLastBlock) block = block.next();
    for (std::size_t p = 0; p < paragraphLines.size() && block.isValid();
         ++p, block = block.next()) {
        if (p > 0 || !intoLastBlock) block.setUserState(paragraphLines[p] - 1);
        const int rows = SeparatorsIn(block) + 1;
        if (block.lineCount() >= rows) continue;
        block.setLineCount(rows);
        counted = true;
    }
    TrimToLimits();
    // The scroll bar learns the rows counted here as the layout's own.
    QAbstractTextDocumentLayout* layout = document()->documentLayout();
    if (counted) emit layout->documentSizeChanged(layout->documentSize());
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

// Drops the oldest whole lines beyond the limits, less the room asked for, in
// one removal: cut by position, nothing of what goes is laid out again.
void TMemo::TrimToLimits(int roomLines, int roomCharacters) {
    QTextDocument* text = document();
    const int maximumLines = std::max(1, kMaximumLines - roomLines);
    const int maximumCharacters = std::max(1, kMaximumCharacters - roomCharacters);
    const int lines = DocumentLines();
    int cut = lines > maximumLines ? StartAfterLines(*text, lines - maximumLines) : 0;
    const int characters = text->characterCount();
    // One line longer than the whole budget loses its beginning.
    if (characters - cut > maximumCharacters)
        cut = std::max(cut, LineStartFrom(*text, characters - maximumCharacters));
    if (cut <= 0) return;
    const int dropped = LinesBefore(*text, cut);
    const UnannouncedEdit unannounced(*this);
    OwnEdit([&] {
        // Each its own edit, and none the cursor's place on screen is worked
        // out for.
        const auto edit = [text](int from, int to, const QString& replacement) {
            QTextCursor cursor(text);
            // Begun before the cursor moves: a cursor placed outside an edit
            // lays out the paragraph it lands in, one that is going anyway.
            cursor.beginEditBlock();
            cursor.setPosition(from);
            cursor.setPosition(to, QTextCursor::KeepAnchor);
            cursor.insertText(replacement);
            cursor.endEditBlock();
        };
        // A cut inside a paragraph ends it there first: an edit within one
        // paragraph has the document lay the paragraph out at once, and what
        // is left of it may be nowhere in view.
        if (text->findBlock(cut).position() != cut && text->characterAt(cut - 1) == kLineSeparator)
            edit(cut - 1, cut, QStringLiteral("\n"));
        edit(0, cut, {});
    });
    documentLines_ -= dropped;
    text->begin().setUserState(-1);  // it may have lost lines of its own
}

void TMemo::ReplaceLast(const std::string& text) {
    Flush();
    if (document()->isEmpty()) return;
    // Only the last block is laid out, whatever the pane holds before it.
    const QTextBlock block = LastLineBlock(*this);
    const UnannouncedEdit unannounced(*this);
    ReplaceRow(PlaceInBlock(*this, block, RowsOf(*this, block) - 1), QString::fromStdString(text));
}

void TMemo::RepaintNow() {
    // Paints the pane's pending changes at once without running the event
    // loop: the window thread may be blocked in a probe.
    Flush();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    viewport()->repaint();
    verticalScrollBar()->repaint();
}

int TMemo::LinesCount() {
    Flush();
    if (document()->isEmpty()) return 0;
    int rows = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        rows += RowsOf(*this, block);
    // A final line break leaves an empty last block that is not a line.
    if (LastLineBlock(*this) != document()->lastBlock()) --rows;
    return rows;
}

QString TMemo::LineText(int row) {
    Flush();
    RowPlace place;
    if (!FindRow(*this, row, place)) return {};
    return place.block.text().mid(place.start, place.length);
}

QString TMemo::Text() {
    Flush();
    return toPlainText();
}

void TMemo::Clear() {
    frame_.stop();
    pending_ = QString();
    pendingStarts_.clear();
    clear();
#if defined(__GLIBC__)
    // A full pane leaves megabytes of freed heap behind; give them back.
    ::malloc_trim(0);
#endif
}

// Typed and pasted text goes after the lines added before it.
void TMemo::keyPressEvent(QKeyEvent* event) {
    Flush();
    QPlainTextEdit::keyPressEvent(event);
}

void TMemo::inputMethodEvent(QInputMethodEvent* event) {
    Flush();
    QPlainTextEdit::inputMethodEvent(event);
}

void TMemo::insertFromMimeData(const QMimeData* source) {
    Flush();
    if (source == nullptr || !source->hasText()) return QPlainTextEdit::insertFromMimeData(source);
    QTextCursor cursor = textCursor();
    cursor.insertText(PaneText(source->text()));
    setTextCursor(cursor);
    TrimToLimits();
    ensureCursorVisible();
}

}  // namespace kx
