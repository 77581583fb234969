#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QMessageBox>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include "tests/support/paint_counter.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/label.h"
#include "ui/toolkit/memo.h"
#include "ui/toolkit/shape.h"
#include "ui/toolkit/status_bar.h"
#include "ui/toolkit/window_fonts.h"

using namespace kx;

namespace {

// A shown top-level window to hold the widget under test.
struct Host {
    QWidget window;
    Host() {
        window.resize(564, 309);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void Settle() { QTest::qWait(50); }
};

// A log pane shown where the window has it, in the window's log font.
struct ShownPane : Host {
    TMemo memo{&window};
    ShownPane() {
        memo.setFont(LogFont());
        memo.setGeometry(320, 3, 241, 285);
        memo.show();
        Settle();
    }
};

QColor PixelAt(QWidget* widget, int x, int y) { return widget->grab().toImage().pixelColor(x, y); }

}  // namespace

TEST(LogPane, CrLfStartsFurtherLinesAndLinesGoAfterTypedText) {
    TMemo memo;
    memo.resize(241, 285);
    memo.Add("UDP error! \r\n10.0.0.7\r\n  Integer overflow");
    ASSERT_EQ(memo.LinesCount(), 3);
    EXPECT_EQ(memo.LineText(0), "UDP error! ");
    EXPECT_EQ(memo.LineText(1), "10.0.0.7");
    EXPECT_EQ(memo.LineText(2), "  Integer overflow");

    // The user types a line and ends it with a line break: the next line
    // still starts on a line of its own, with no blank line before it.
    QTest::keyClicks(&memo, "typed");
    QTest::keyClick(&memo, Qt::Key_Return);
    memo.Add("next");
    EXPECT_EQ(memo.Text(), "UDP error! \n10.0.0.7\n  Integer overflowtyped\nnext");
    EXPECT_EQ(memo.LinesCount(), 4);

    memo.Clear();
    EXPECT_EQ(memo.LinesCount(), 0);
    memo.Add("first");
    EXPECT_EQ(memo.Text(), "first");
}

TEST(LogPane, WrappedLineCountsOncePerRowAndLastRowIsReplaced) {
    ShownPane shown;
    TMemo& memo = shown.memo;
    memo.Add("short");
    memo.Add(std::string(200, 'x'));
    const int rows = memo.LinesCount();
    EXPECT_GT(rows, 2) << "a 200-character line must wrap in a 241-pixel pane";

    memo.Add("Pinging 10.0.0.7 ...");
    EXPECT_EQ(memo.LinesCount(), rows + 1);
    memo.ReplaceLast("Ping 10.0.0.7 ... OK (0 ms)");
    EXPECT_EQ(memo.LinesCount(), rows + 1);
    EXPECT_EQ(memo.LineText(rows), "Ping 10.0.0.7 ... OK (0 ms)");
    EXPECT_TRUE(memo.Text().endsWith("\nPing 10.0.0.7 ... OK (0 ms)"));
}

// Both bounds drop whole lines, oldest first, and keep the newest in order.
TEST(LogPane, KeepsTheNewestWholeLinesWithinLinesAndCharacters) {
    const struct {
        const char* what;
        int length;  // of each line
        int added;
        int kept;
    } cases[] = {
        {"short lines: the line bound", 8, TMemo::kMaximumLines + 5, TMemo::kMaximumLines},
        {"the longest logged lines: the character bound", 24578,
         TMemo::kMaximumCharacters / 24579 + 7, TMemo::kMaximumCharacters / 24579},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TMemo memo;
        for (int i = 0; i < c.added; ++i) {
            std::string line = std::to_string(i) + " ";
            while (line.size() < static_cast<std::size_t>(c.length))
                line += "AB ";  // hexadecimal bytes, as logged
            line.resize(c.length);
            memo.Add(line);
        }
        memo.Flush();
        EXPECT_LE(memo.document()->characterCount(), TMemo::kMaximumCharacters);
        ASSERT_EQ(memo.StoredLines(), c.kept);
        const QStringList lines = memo.Text().split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), c.kept);
        int expected = c.added - c.kept;
        for (const QString& line : lines)
            ASSERT_TRUE(line.startsWith(QString::number(expected++) + " "))
                << line.left(20).toStdString();
        EXPECT_EQ(lines.back().size(), c.length);
    }
}

// Lines added in one go reach the document in one edit at the frame, and the
// pane paints once a frame however many come; RepaintNow shows them at once.
TEST(LogPane, LinesGoInOnceAFrameAndRepaintNowShowsThemAtOnce) {
    ShownPane shown;
    TMemo& memo = shown.memo;
    int insertions = 0;
    QObject::connect(memo.document(), &QTextDocument::contentsChange,
                     [&](int, int, int added) { insertions += added > 0 ? 1 : 0; });
    PaintCounter paints(memo.viewport());

    for (int i = 0; i < 1000; ++i)
        memo.Add("line " + std::to_string(i));
    EXPECT_EQ(insertions, 0) << "lines went in before the frame";
    QTest::qWait(3 * TMemo::kFrameMs);
    EXPECT_EQ(insertions, 1);
    EXPECT_EQ(memo.StoredLines(), 1000);
    EXPECT_LE(paints.count, 2);

    // A steady trickle, a line every millisecond for 200 ms, paints at most
    // once a frame (with room for a late timer).
    paints.count = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 200) {
        memo.Add("trickle");
        QTest::qWait(1);
    }
    EXPECT_LE(paints.count, 200 / TMemo::kFrameMs + 3);

    memo.Add("Pinging 10.0.0.7 ...");
    paints.count = 0;
    memo.RepaintNow();
    EXPECT_EQ(paints.count, 1);
    EXPECT_TRUE(memo.Text().endsWith("\nPinging 10.0.0.7 ..."));
}

// A megabyte pasted without a line break is kept whole, in lines short
// enough to lay out at once; the limits hold for pasted text too.
TEST(LogPane, LongUnbrokenPasteIsKeptInShortLines) {
    ShownPane shown;
    TMemo& memo = shown.memo;
    memo.Add("before");
    const QString pasted(1'000'000, QLatin1Char('x'));
    QApplication::clipboard()->setText(pasted);
    memo.moveCursor(QTextCursor::End);
    const auto paste = [&] { QTest::keyClick(&memo, Qt::Key_V, Qt::ControlModifier); };
    paste();
    memo.Add("after");

    QString text = memo.Text();
    ASSERT_TRUE(text.startsWith("beforex"));
    ASSERT_TRUE(text.endsWith("x\nafter"));
    int longest = 0;
    for (QTextBlock block = memo.document()->begin(); block.isValid(); block = block.next())
        longest = std::max(longest, block.length() - 1);
    EXPECT_LE(longest, 1024 + 6);  // the first continues the line "before"
    text.remove(QLatin1Char('\n'));
    EXPECT_EQ(text, "before" + pasted + "after");

    for (int i = 0; i < TMemo::kMaximumCharacters / 1'000'000 + 1; ++i)
        paste();
    EXPECT_LE(memo.document()->characterCount(), TMemo::kMaximumCharacters);
}

TEST(RowLabel, FillsABandAsWideAsItsText) {
    Host host;
    TLabel label(QStringLiteral("         "), &host.window);
    label.setFont(RowFont());
    label.move(29, 66);
    label.show();
    label.SetCaption(QStringLiteral("10.0.0.7   517   "));
    label.SetColor(Qt::white);
    host.Settle();
    EXPECT_EQ(label.width(), label.sizeHint().width());
    EXPECT_EQ(label.height(), DesignLineHeight(label.font()));
    const QImage image = label.grab().toImage();
    EXPECT_EQ(image.pixelColor(label.width() - 1, 1), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(label.width() - 1, label.height() - 1), QColor(Qt::white));
    const QColor beyond = host.window.grab().toImage().pixelColor(29 + label.width() + 2, 67);
    EXPECT_NE(beyond, QColor(Qt::white));
}

TEST(Lamp, IsAGreyDiscWithABlackOutline) {
    Host host;
    TShape lamp(&host.window);
    lamp.setGeometry(8, 67, 15, 15);
    lamp.show();
    host.Settle();
    EXPECT_EQ(PixelAt(&lamp, 7, 7), QColor(128, 128, 128));
    EXPECT_EQ(PixelAt(&lamp, 7, 0), QColor(Qt::black));
    EXPECT_EQ(PixelAt(&lamp, 0, 7), QColor(Qt::black));
    lamp.SetBrushColor(QColor(0, 255, 0));
    EXPECT_EQ(PixelAt(&lamp, 7, 7), QColor(0, 255, 0));
}

TEST(StatusBar, ThirdPanelReachesTheRightEdge) {
    Host host;
    TStatusBar bar(&host.window);
    bar.setGeometry(0, 290, 564, 19);
    EXPECT_EQ(bar.PanelRect(1).left(), 200);
    EXPECT_EQ(bar.PanelRect(2).left(), 400);
    EXPECT_EQ(bar.PanelRect(2).left() + bar.PanelRect(2).width() + 2, 564);
}

// Every value the refresh writes on each tick leaves the widget alone when
// it is unchanged, so an idle window is never repainted.
TEST(NoRepaint, WhenAValueIsWrittenUnchanged) {
    Host host;
    TLabel label(QStringLiteral("         "), &host.window);
    TShape lamp(&host.window);
    lamp.setGeometry(8, 67, 15, 15);
    TStatusBar bar(&host.window);
    bar.setGeometry(0, 290, 564, 19);
    label.show();
    lamp.show();
    bar.show();
    label.SetCaption(QStringLiteral("10.0.0.7      "));
    label.SetColor(Qt::white);
    lamp.SetBrushColor(Qt::red);
    bar.SetPanelText(0, QStringLiteral("Veltrane packets: 5"));
    host.Settle();

    PaintCounter labelPaints(&label), lampPaints(&lamp), barPaints(&bar);
    for (int tick = 0; tick < 5; ++tick) {
        label.SetCaption(QStringLiteral("10.0.0.7      "));
        label.SetColor(Qt::white);
        lamp.SetBrushColor(Qt::red);
        bar.SetPanelText(0, QStringLiteral("Veltrane packets: 5"));
        host.Settle();
    }
    EXPECT_EQ(labelPaints.count, 0);
    EXPECT_EQ(lampPaints.count, 0);
    EXPECT_EQ(barPaints.count, 0);

    lamp.SetBrushColor(Qt::green);
    host.Settle();
    EXPECT_GE(lampPaints.count, 1) << "a changed value must repaint";
}

TEST(ErrorReport, AppendsAFullStopAfterLettersAndDigitsOnly) {
    const struct {
        std::string message;
        QString shown;
    } cases[] = {
        {"Integer overflow", "Integer overflow."},
        {"Error 7", "Error 7."},
        {"Already done.", "Already done."},
        {"Really?", "Really?."},  // '?' sorts above '.', too
        {"closed)", "closed)"},   // ')' sorts below '.'
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TApplication::ReportText(c.message), c.shown) << c.message;
}

TEST(ErrorReport, BoxIsCaptionedWithTheApplicationTitle) {
    TApplication application;
    QWidget window;
    application.SetMainWindow(&window);
    application.SetTitle(QStringLiteral("[0/0] KX.NET quick finder"));
    EXPECT_EQ(window.windowIconText(), "[0/0] KX.NET quick finder");
    EXPECT_NE(window.windowTitle(), window.windowIconText());

    QString caption, text;
    QTimer::singleShot(100, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        caption = box->windowTitle();
        text = box->text();
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        box->accept();
    });
    application.ShowException(
        std::runtime_error("Could not bind socket. Address and port are already in use."));
    EXPECT_EQ(caption, "[0/0] KX.NET quick finder");
    EXPECT_EQ(text, "Could not bind socket. Address and port are already in use.");
}

// Above a device pixel ratio of 1 the pane's bitmap face gives way to a
// scalable one; at 1 nothing changes. (How it lays out at 2x is measured on
// the real window, in tests/session.)
TEST(LogFont, BitmapAtOneScalableAbove) {
    LoadWindowFonts();
    const QFont bitmap = LogFont(1.0);
    EXPECT_EQ(bitmap, LogFont(0.5));
    EXPECT_EQ(bitmap.family(), "Small Fonts");
    EXPECT_EQ(bitmap.pixelSize(), 9);
    for (const qreal ratio : {1.25, 1.5, 2.0, 3.0}) {
        const QFont scalable = LogFont(ratio);
        EXPECT_TRUE(QFontDatabase::isScalable(QFontInfo(scalable).family())) << ratio;
        EXPECT_GT(scalable.stretch(), 50) << ratio;
        EXPECT_LT(scalable.stretch(), 200) << ratio;
    }
}

TEST(StatusBar, ScreenReadersFindOneTextPerPanel) {
    Host host;
    TStatusBar bar(&host.window);
    bar.setGeometry(0, 290, 564, 19);
    bar.show();
    bar.SetPanelText(0, QStringLiteral("Veltrane packets: 5"));
    QAccessibleInterface* barInterface = QAccessible::queryAccessibleInterface(&bar);
    ASSERT_NE(barInterface, nullptr);
    EXPECT_EQ(barInterface->role(), QAccessible::StatusBar);
    ASSERT_EQ(barInterface->childCount(), TStatusBar::kPanelCount);
    for (int i = 0; i < TStatusBar::kPanelCount; ++i) {
        QAccessibleInterface* panel = barInterface->child(i);
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->role(), QAccessible::StaticText);
        EXPECT_EQ(panel->parent(), barInterface);
        EXPECT_EQ(barInterface->indexOfChild(panel), i);
        EXPECT_EQ(panel->rect().size(), bar.PanelRect(i).size());
        EXPECT_EQ(barInterface->childAt(panel->rect().center().x(), panel->rect().center().y()),
                  panel);
    }
    EXPECT_EQ(barInterface->child(0)->text(QAccessible::Name), "Veltrane packets: 5");
    bar.SetPanelText(1, QStringLiteral("non-Veltrane: 2"));
    EXPECT_EQ(barInterface->child(1)->text(QAccessible::Name), "non-Veltrane: 2");
    EXPECT_EQ(barInterface->child(2)->text(QAccessible::Name), "");
}
