#include "memo.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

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

bool FindRow(const QPlainTextEdit& pane, int row, RowPlace& place) {
    if (row < 0) return false;
    int first = 0;
    for (QTextBlock block = pane.document()->begin(); block.isValid(); block = block.next()) {
        const int rows = RowsOf(pane, block);
        if (row < first + rows) {
            QTextLayout* layout = LaidOut(pane, block);
            place.block = block;
            if (layout == nullptr || layout->lineCount() == 0) {
                place.start = 0;
                place.length = block.length() - 1;
            } else {
                const QTextLine line = layout->lineAt(row - first);
                place.start = line.textStart();
                place.length = line.textLength();
            }
            return true;
        }
        first += rows;
    }
    return false;
}

}  // namespace

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUndoRedoEnabled(false);
    setTabChangesFocus(true);  // Tab moves on to the next control
    setMaximumBlockCount(kMaximumLines);
}

void TMemo::Add(const std::string& text) {
    QString line = QString::fromStdString(text);
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // An empty last block (an empty pane, or text the user ended with a line
    // break) takes the line itself, so no blank line appears before it.
    if (document()->lastBlock().length() <= 1) {
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(line);
    } else {
        appendPlainText(line);
    }
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TMemo::ReplaceLast(const std::string& text) {
    SetLine(LinesCount() - 1, QString::fromStdString(text));
}

void TMemo::RepaintNow() {
    // Paints the pane's pending changes at once without running the event
    // loop: the window thread may be blocked in a probe.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    viewport()->repaint();
    verticalScrollBar()->repaint();
}

int TMemo::LinesCount() const {
    if (document()->isEmpty()) return 0;
    int rows = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        rows += RowsOf(*this, block);
    // A final line break leaves an empty last block that is not a line.
    const QTextBlock last = document()->lastBlock();
    if (last.length() <= 1 && last != document()->begin()) --rows;
    return rows;
}

void TMemo::SetLine(int row, const QString& text) {
    RowPlace place;
    if (!FindRow(*this, row, place)) return;
    QTextCursor cursor(place.block);
    cursor.setPosition(place.block.position() + place.start);
    cursor.setPosition(place.block.position() + place.start + place.length,
                       QTextCursor::KeepAnchor);
    cursor.insertText(text);
}

QString TMemo::LineText(int row) const {
    RowPlace place;
    if (!FindRow(*this, row, place)) return {};
    return place.block.text().mid(place.start, place.length);
}

void TMemo::Clear() { clear(); }

}  // namespace kx
