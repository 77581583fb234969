// The log pane: a multi-line, user-editable text box that the finder appends
// its lines to. Lines are counted as displayed rows, so a wrapped line counts
// once per row, and the last displayed row can be replaced in place.
#pragma once

#include <QPlainTextEdit>

#include "seams.h"

namespace kx {

class TMemo : public QPlainTextEdit, public LogPane {
public:
    explicit TMemo(QWidget* parent = nullptr);

    // Oldest lines are dropped beyond this many, so a chatty network or a day
    // of packet logging cannot grow memory without end.
    static constexpr int kMaximumLines = 20000;

    // LogPane
    void Add(const std::string& text) override;
    void ReplaceLast(const std::string& text) override;
    void RepaintNow() override;

    int LinesCount() const;                      // displayed rows
    void SetLine(int row, const QString& text);  // replace one displayed row
    QString LineText(int row) const;
    void Clear();
};

}  // namespace kx
