// The log pane under floods: a frame's lines share paragraphs, and what the
// user sees and does with them stays as it is with a paragraph per line.
#include <QtGui/private/qtextdocument_p.h>
#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include "ui/toolkit/memo.h"
#include "ui/toolkit/window_fonts.h"

using namespace kx;

namespace {

// Log panes shown side by side where the window has its pane.
struct ShownPanes {
    QWidget window;
    int left = 320;
    ShownPanes() { window.resize(564 * 2, 309); }
    template <typename Pane>
    Pane& Add() {
        auto* pane = new Pane(&window);
        pane->setFont(LogFont());
        pane->setGeometry(left, 3, 241, 285);
        left += 250;
        return *pane;
    }
    void Show() {
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
};

std::string LoggedLine(int i) {
    // Short enough to take one row each.
    return i % 3 == 0 ? "10.0.0.7: Discovered at 14:05:09"
                      : "10.79.0.10:5000 [" + std::to_string(i % 256) + " FF ]";
}

}  // namespace

// Copy (Ctrl+A, Ctrl+C), the text the screen reader reads and the rows are
// those of the lines, one row per line break, wherever paragraphs end.
TEST(LogPaneFlood, CopyScreenReaderAndRowsSeeLinesNotParagraphs) {
    ShownPanes shown;
    TMemo& memo = shown.Add<TMemo>();
    shown.Show();
    QString expected;
    constexpr int kLines = TMemo::kGroupedAbove + 3 * TMemo::kLinesPerParagraph + 5;
    for (int i = 0; i < kLines; ++i) {
        memo.Add(LoggedLine(i));
        expected += QString::fromStdString(LoggedLine(i)) + (i + 1 < kLines ? "\n" : "");
    }
    memo.Flush();
    ASSERT_LT(memo.document()->blockCount(), kLines) << "the frame's lines share paragraphs";
    EXPECT_EQ(memo.StoredLines(), kLines);
    EXPECT_EQ(memo.Text(), expected);

    memo.setFocus();
    QTest::keyClick(&memo, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&memo, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), expected);

    QAccessibleInterface* pane = QAccessible::queryAccessibleInterface(&memo);
    ASSERT_NE(pane, nullptr);
    ASSERT_NE(pane->textInterface(), nullptr);
    const QAccessibleTextInterface& text = *pane->textInterface();
    EXPECT_EQ(text.text(0, text.characterCount()).replace(QChar::LineSeparator, u'\n'), expected);

    // Every line is a row of its own (none is wider than the pane), its text
    // without the separator, and the last row is replaced alone.
    ASSERT_EQ(memo.LinesCount(), kLines);
    for (int row : {0, TMemo::kLinesPerParagraph - 1, TMemo::kLinesPerParagraph, kLines - 1})
        EXPECT_EQ(memo.LineText(row).toStdString(), LoggedLine(row)) << "row " << row;
    memo.ReplaceLast("Ping 10.0.0.7 ... OK (0 ms)");
    EXPECT_EQ(memo.LinesCount(), kLines);
    EXPECT_EQ(memo.LineText(kLines - 1), "Ping 10.0.0.7 ... OK (0 ms)");
    EXPECT_EQ(memo.LineText(kLines - 2).toStdString(), LoggedLine(kLines - 2));
}

// The scroll bar's range and position are those of a pane with a paragraph
// per line: the same lines given to a plain text box one paragraph each.
TEST(LogPaneFlood, ScrollBarAsWithAParagraphPerLine) {
    ShownPanes shown;
    TMemo& memo = shown.Add<TMemo>();
    QPlainTextEdit& plain = shown.Add<QPlainTextEdit>();
    plain.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    plain.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    shown.Show();
    for (const int frame : {1, 700, 3000}) {
        SCOPED_TRACE(frame);
        QString lines;
        for (int i = 0; i < frame; ++i) {
            memo.Add(LoggedLine(i));
            lines += (i > 0 ? "\n" : "") + QString::fromStdString(LoggedLine(i));
        }
        memo.Flush();
        plain.appendPlainText(lines);
        plain.verticalScrollBar()->setValue(plain.verticalScrollBar()->maximum());
        QTest::qWait(30);
        EXPECT_EQ(memo.verticalScrollBar()->maximum(), plain.verticalScrollBar()->maximum());
        EXPECT_EQ(memo.verticalScrollBar()->value(), memo.verticalScrollBar()->maximum());
        EXPECT_EQ(memo.verticalScrollBar()->pageStep(), plain.verticalScrollBar()->pageStep());
    }
    // Scrolled to the top, both show the same first line.
    memo.verticalScrollBar()->setValue(0);
    plain.verticalScrollBar()->setValue(0);
    EXPECT_EQ(memo.cursorForPosition({2, 2}).block().text().section(QChar::LineSeparator, 0, 0),
              plain.cursorForPosition({2, 2}).block().text());
}

// The bounds count lines, also where the user typed line breaks into a
// paragraph of several lines, and a frame that brings more than the bound
// puts only the newest lines into the document.
TEST(LogPaneFlood, BoundsCountLinesThroughTypingAndOversizedFrames) {
    ShownPanes shown;
    TMemo& memo = shown.Add<TMemo>();
    shown.Show();
    for (int i = 0; i < 2 * TMemo::kLinesPerParagraph; ++i)
        memo.Add("old " + std::to_string(i));
    memo.Flush();
    // The user breaks the first line in two and types a line of their own.
    QTextCursor cursor(memo.document());
    cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 2);
    memo.setTextCursor(cursor);
    memo.setFocus();
    QTest::keyClick(&memo, Qt::Key_Return);
    QTest::keyClicks(&memo, "typed");
    QTest::keyClick(&memo, Qt::Key_Return);
    EXPECT_EQ(memo.StoredLines(), 2 * TMemo::kLinesPerParagraph + 2);

    int charactersInserted = 0;
    QObject::connect(memo.document(), &QTextDocument::contentsChange,
                     [&](int, int, int added) { charactersInserted += added; });
    const int given = TMemo::kMaximumLines + 5000;
    for (int i = 0; i < given; ++i)
        memo.Add("new " + std::to_string(i));
    memo.Flush();
    EXPECT_EQ(memo.StoredLines(), TMemo::kMaximumLines);
    const QStringList lines = memo.Text().split(u'\n');
    ASSERT_EQ(lines.size(), TMemo::kMaximumLines);
    EXPECT_EQ(lines.front(), "new 5000");
    EXPECT_EQ(lines.back(), "new " + QString::number(given - 1));
    // No more than the bound went in: the oldest of the frame never did.
    EXPECT_LE(charactersInserted, memo.document()->characterCount());
    EXPECT_LT(memo.document()->blockCount(), TMemo::kMaximumLines / 4);
}

// A flood of long lines (a big datagram's bytes) keeps a paragraph a line,
// so that what shows of one never lays out a paragraph of many such lines.
TEST(LogPaneFlood, LongLinesKeepAParagraphEach) {
    TMemo memo;
    const int lines = TMemo::kGroupedAbove + 10;
    const int length = TMemo::kParagraphCharacters * 3 / 4;
    std::string bytes;  // in hexadecimal, as logged
    while (bytes.size() < static_cast<std::size_t>(length))
        bytes += "AB ";
    for (int i = 0; i < lines; ++i)
        memo.Add(std::to_string(i) + " [" + bytes + "]");
    memo.Flush();
    EXPECT_EQ(memo.StoredLines(), lines);
    int longest = 0;
    for (QTextBlock block = memo.document()->begin(); block.isValid(); block = block.next())
        longest = std::max(longest, block.length() - 1);
    EXPECT_LE(longest, TMemo::kParagraphCharacters);
    EXPECT_EQ(memo.document()->blockCount(), lines);
}

// The text the pane drops stays in the document's own buffer until the
// document gathers it up; frames of a flood that each replace most of a full
// pane leave that buffer no bigger than the pane's bound allows twice over,
// whatever share of it each frame brings.
TEST(LogPaneFlood, DroppedTextDoesNotPileUpInTheDocument) {
    std::string bytes;  // an 8192-byte datagram's, in hexadecimal, as logged
    while (bytes.size() < 3 * 8192)
        bytes += "AB ";
    const int longLines = TMemo::kMaximumCharacters / static_cast<int>(bytes.size());
    for (const int linesAFrame : {longLines * 9 / 10, longLines * 6 / 10, longLines / 4}) {
        SCOPED_TRACE(linesAFrame);
        TMemo memo;
        qsizetype largest = 0;
        for (int frame = 0; frame < 24; ++frame) {
            for (int i = 0; i < linesAFrame; ++i)
                memo.Add(std::to_string(frame) + " [" + bytes + "]");
            memo.Flush();
            largest =
                std::max(largest, QTextDocumentPrivate::get(memo.document())->buffer().size());
        }
        EXPECT_LE(memo.document()->characterCount(), TMemo::kMaximumCharacters);
        EXPECT_LE(largest, 2 * TMemo::kMaximumCharacters);
    }
}
