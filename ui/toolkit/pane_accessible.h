// What a screen reader finds on a plain text box such as the log pane: an
// editable multi-line text with its caret, selection, lines and character
// boxes, as Qt's own interface gives, except that every offset a reader
// passes is taken within the text. A reader asks for the box of the
// character at the end of the text (the caret after the last line) and for
// offsets it learnt before lines left the top of the pane; Qt's interface
// takes those as they come and warns on standard error for each.
#pragma once

class QAccessibleInterface;
class QObject;
class QWidget;

namespace kx {

// The interface for `widget` when it is a plain text box, else nullptr.
QAccessibleInterface* PaneAccessibleFor(QWidget* widget);

// While one lives, the changes of `pane` (its text, its caret) are not told
// to assistive tools: the finder's own lines go into the log pane
// unannounced, since each passage is announced once by the window's notice.
// A screen reader that was told of the lines would speak them too, after a
// key that moved the caret to the end of the pane, a Tab that brought the
// focus back to it, or a line the user typed there. The reader still reads
// the pane as it is whenever the user moves in it. Changes of other objects
// meanwhile are told as ever. One pane at a time; nested ones for the same
// pane are harmless.
class UnannouncedEdit {
public:
    explicit UnannouncedEdit(QObject& pane);
    ~UnannouncedEdit();
    UnannouncedEdit(const UnannouncedEdit&) = delete;
    UnannouncedEdit& operator=(const UnannouncedEdit&) = delete;

private:
    bool outermost_ = false;
};

}  // namespace kx
