#include "ui/toolkit/pane_accessible.h"

#include <QAccessibleWidget>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace kx {

namespace {

// Line and paragraph separators read as the line breaks they show as; each
// stays one character, so offsets keep their places.
QString Readable(QString text) {
    for (QChar& ch : text)
        if (ch == QChar::ParagraphSeparator || ch == QChar::LineSeparator) ch = QLatin1Char('\n');
    return text;
}

QString Escaped(QString value) {
    for (const char* special : {"\\", ":", ",", "=", ";", "\""})
        value.replace(QLatin1String(special), QLatin1String("\\") + QLatin1String(special));
    return value;
}

class PaneAccessible : public QAccessibleWidget,
                       public QAccessibleTextInterface,
                       public QAccessibleEditableTextInterface {
public:
    explicit PaneAccessible(QPlainTextEdit* pane)
        : QAccessibleWidget(pane, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text type) const override {
        if (type == QAccessible::Value) return Pane()->toPlainText();
        return QAccessibleWidget::text(type);
    }
    void setText(QAccessible::Text type, const QString& text) override {
        if (type != QAccessible::Value) return QAccessibleWidget::setText(type, text);
        if (!Pane()->isReadOnly()) Pane()->setPlainText(text);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectableText = true;
        state.multiLine = true;
        if (Pane()->isReadOnly())
            state.readOnly = true;
        else
            state.editable = true;
        return state;
    }

    // QAccessibleTextInterface
    int characterCount() const override { return Pane()->document()->characterCount() - 1; }

    QString text(int startOffset, int endOffset) const override {
        return Readable(Range(startOffset, endOffset).selectedText());
    }

    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                         int* endOffset) const override {
        return Bounded(QAccessible::qAccessibleTextBoundaryHelper(At(offset), type), startOffset,
                       endOffset);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                             int* endOffset) const override {
        const auto here = QAccessible::qAccessibleTextBoundaryHelper(At(offset), type);
        return Bounded(QAccessible::qAccessibleTextBoundaryHelper(At(here.first - 1), type),
                       startOffset, endOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                            int* endOffset) const override {
        const auto here = QAccessible::qAccessibleTextBoundaryHelper(At(offset), type);
        return Bounded(QAccessible::qAccessibleTextBoundaryHelper(At(here.second), type),
                       startOffset, endOffset);
    }

    // The caret's place beyond the last character has no box.
    QRect characterRect(int offset) const override {
        if (offset < 0 || offset >= characterCount()) return {};
        QRect box = Pane()->cursorRect(At(offset));
        QChar ch = Pane()->document()->characterAt(offset);
        if (Readable(ch) == QLatin1String("\n")) ch = QLatin1Char(' ');
        box.setWidth(std::max(1, Pane()->fontMetrics().horizontalAdvance(ch)));
        return {Pane()->viewport()->mapToGlobal(box.topLeft()), box.size()};
    }
    int offsetAtPoint(const QPoint& point) const override {
        const QPoint inside = Pane()->viewport()->mapFromGlobal(point);
        if (!Pane()->viewport()->rect().contains(inside)) return -1;
        return Pane()->cursorForPosition(inside).position();
    }

    int cursorPosition() const override { return Pane()->textCursor().position(); }
    void setCursorPosition(int position) override { Pane()->setTextCursor(At(position)); }

    int selectionCount() const override { return Pane()->textCursor().hasSelection() ? 1 : 0; }
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
        const QTextCursor caret = Pane()->textCursor();
        if (selectionIndex != 0 || !caret.hasSelection()) return;
        *startOffset = caret.selectionStart();
        *endOffset = caret.selectionEnd();
    }
    void addSelection(int startOffset, int endOffset) override {
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override {
        if (selectionIndex != 0) return;
        QTextCursor caret = Pane()->textCursor();
        caret.clearSelection();
        Pane()->setTextCursor(caret);
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override {
        if (selectionIndex == 0) Pane()->setTextCursor(Range(startOffset, endOffset));
    }

    // As Qt's own plain text box: the reader scrolls with the caret.
    void scrollToSubstring(int, int) override {}

    // The pane's text has one look throughout: its paragraph is one run.
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        const QTextBlock block = At(offset).block();
        *startOffset = block.position();
        *endOffset = std::min(block.position() + block.length(), characterCount());
        const QFont font = Pane()->font();
        QString attributes = QStringLiteral("font-family:\"%1\";").arg(Escaped(font.family()));
        if (font.pointSize() > 0)
            attributes += QStringLiteral("font-size:%1pt;").arg(font.pointSize());
        attributes += QStringLiteral("font-style:%1;font-weight:%2;text-position:baseline;")
                          .arg(font.italic() ? QStringLiteral("italic") : QStringLiteral("normal"),
                               font.bold() ? QStringLiteral("bold") : QStringLiteral("normal"));
        return attributes;
    }

    // QAccessibleEditableTextInterface
    void deleteText(int startOffset, int endOffset) override {
        Range(startOffset, endOffset).removeSelectedText();
    }
    void insertText(int offset, const QString& text) override { At(offset).insertText(text); }
    void replaceText(int startOffset, int endOffset, const QString& text) override {
        Range(startOffset, endOffset).insertText(text);
    }

private:
    QPlainTextEdit* Pane() const { return static_cast<QPlainTextEdit*>(widget()); }

    int Within(int offset) const { return std::clamp(offset, 0, characterCount()); }
    QTextCursor At(int offset) const {
        QTextCursor cursor(Pane()->document());
        cursor.setPosition(Within(offset));
        return cursor;
    }
    QTextCursor Range(int startOffset, int endOffset) const {
        QTextCursor cursor = At(startOffset);
        cursor.setPosition(Within(endOffset), QTextCursor::KeepAnchor);
        return cursor;
    }
    QString Bounded(std::pair<int, int> bounds, int* startOffset, int* endOffset) const {
        *startOffset = Within(bounds.first);
        *endOffset = Within(bounds.second);
        return text(*startOffset, *endOffset);
    }
};

QObject* unannounced = nullptr;
QAccessible::UpdateHandler outerHandler = nullptr;

void TellAllBut(QAccessibleEvent* event) {
    if (event->object() == unannounced) return;
    if (outerHandler != nullptr) return outerHandler(event);
    // With no handler of its own installed, Qt tells the platform's bridge.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&TellAllBut);
}

}  // namespace

UnannouncedEdit::UnannouncedEdit(QObject& pane) {
    if (unannounced != nullptr) return;
    outermost_ = true;
    unannounced = &pane;
    outerHandler = QAccessible::installUpdateHandler(&TellAllBut);
}

UnannouncedEdit::~UnannouncedEdit() {
    if (!outermost_) return;
    QAccessible::installUpdateHandler(outerHandler);
    outerHandler = nullptr;
    unannounced = nullptr;
}

QAccessibleInterface* PaneAccessibleFor(QWidget* widget) {
    if (auto* pane = qobject_cast<QPlainTextEdit*>(widget)) return new PaneAccessible(pane);
    return nullptr;
}

}  // namespace kx
