#include "ui/toolkit/memo.h"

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

// Where displayed row `row` lies: its block and the character range in it.
struct RowPlace {
    QTextBlock block;
    int start = 0;
    int length = 0;
};

// Row `index` of `block`; a block not laid out counts as one row, all of it.
RowPlace PlaceInBlock(const QPlainTextEdit& pane, const QTextBlock& block, int index) {
    QTextLayout* layout = LaidOut(pane, block);
    if (layout == nullptr || layout->lineCount() == 0) return {block, 0, block.length() - 1};
    const QTextLine line = layout->lineAt(index);
    return {block, line.textStart(), line.textLength()};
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

// Laying out a run of text with no place to wrap costs the square of its
// length, and a paragraph is laid out whole whenever any of it shows. So the
// pane keeps no longer unbroken run, and no longer line, than these: beyond
// them the text goes on in a line of its own, where the pane would have
// wrapped it anyway. The longest logged line stays whole.
constexpr int kLongestRun = 1024;
constexpr int kLongestLine = 32768;

constexpr qsizetype kKeptPendingCapacity = 256 * 1024;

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
}

void TMemo::Add(const std::string& text) {
    const QString lines = PaneText(QString::fromStdString(text));
    if (pendingLines_ > 0) pending_ += QLatin1Char('\n');
    pending_ += lines;
    pendingLines_ += 1 + static_cast<int>(lines.count(QLatin1Char('\n')));
    // Lines that wait are bounded like the pane itself.
    if (pendingLines_ >= kMaximumLines || pending_.size() >= kMaximumCharacters)
        Flush();
    else if (!frame_.isActive())
        frame_.start();
}

void TMemo::Flush() {
    frame_.stop();
    if (pendingLines_ == 0) return;
    const UnannouncedEdit unannounced(*this);
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // An empty last block (an empty pane, or text the user ended with a line
    // break) takes the first line itself, so no blank line appears before it.
    if (document()->lastBlock().length() > 1) pending_.prepend(QLatin1Char('\n'));
    // Room first, so that the document never holds much more than its bounds.
    TrimToLimits(pendingLines_, static_cast<int>(pending_.size()));
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(pending_);
    // The buffer is kept for the next frame's lines, unless a burst made it big.
    pending_.resize(0);
    if (pending_.capacity() > kKeptPendingCapacity) pending_ = QString();
    pendingLines_ = 0;
    TrimToLimits();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

// Drops the oldest whole lines beyond the limits, less the room asked for, in
// one removal: cut by position, nothing of what goes is laid out again.
void TMemo::TrimToLimits(int roomLines, int roomCharacters) {
    QTextDocument* text = document();
    const int maximumLines = std::max(1, kMaximumLines - roomLines);
    const int maximumCharacters = std::max(1, kMaximumCharacters - roomCharacters);
    int cut = 0;
    if (text->blockCount() > maximumLines)
        cut = text->findBlockByNumber(text->blockCount() - maximumLines).position();
    const int characters = text->characterCount();
    if (characters - cut > maximumCharacters) {
        const int keepFrom = characters - maximumCharacters;
        QTextBlock block = text->findBlock(keepFrom);
        if (block.position() < keepFrom && block.next().isValid()) block = block.next();
        // One line longer than the whole budget loses its beginning.
        cut = std::max(cut, block.position() < keepFrom ? keepFrom : block.position());
    }
    if (cut <= 0) return;
    const UnannouncedEdit unannounced(*this);
    QTextCursor cursor(text);
    cursor.setPosition(cut, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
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
    pendingLines_ = 0;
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
