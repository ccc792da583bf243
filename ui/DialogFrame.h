// The one dialog style of the application: every alert, prompt and sheet is a white panel with a
// bold title, its text (and, under a failure, the system's own text on a quieter details line),
// its content, and a row of buttons at the bottom right whose default one is filled in the accent
// colour. Buttons and fields show the keyboard focus with a ring of their own.
//
// GUI thread only. Open it with open(); it is deleted once closed.
#pragma once

#include <QDialog>
#include <QString>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelqa {

// How a dialog's title is marked: plainly, or with a small badge for a warning or a failure.
enum class DialogMark { none, warning, failure };

class DialogFrame : public QDialog {
    Q_OBJECT
public:
    // A frame titled `title` (also the window's title) with an empty body and no buttons; a child
    // of `parent` (a window-modal dialog of its window).
    DialogFrame(QWidget* parent, const QString& title, DialogMark mark = DialogMark::none);

    QLabel* titleLabel() const { return titleLabel_; }
    // The text under the title, plain and wrapped at `maxWidth` (a short text keeps one line).
    QLabel* addText(const QString& text, int maxWidth = kTextWidth);
    // The system's own text under the plain words: smaller, quieter, selectable for a copy.
    QLabel* addDetails(const QString& text, int maxWidth = kTextWidth);
    // Where the dialog's own content goes, between the texts and the buttons.
    QVBoxLayout* body() const { return body_; }
    // Adds a button to the row; buttons are laid out from the right in the order added, the first
    // is the default one (filled), the others outlined.
    QPushButton* addButton(const QString& title, const char* objectName = nullptr);
    // Places the frame at the top of `over`'s window, centred, and below `keepVisible` (a field the
    // dialog speaks of) when it would cover it. Call once the frame has its size.
    void placeOver(QWidget* over, QWidget* keepVisible = nullptr);

    static constexpr int kTextWidth = 400;
    static constexpr int kMargin = 24;

private:
    QLabel* titleLabel_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QVBoxLayout* body_ = nullptr;
    QHBoxLayout* buttons_ = nullptr;
    int buttonCount_ = 0;
};

// The style sheet of the one dialog style (the frame sets it on itself; dialogs built otherwise
// may set it on theirs): the white panel, the title, text and details labels by object name
// ("dialogTitle", "dialogText", "dialogDetails"), and buttons by their "dialogRole" property
// ("default" or "other").
QString dialogStyleSheet();

}  // namespace zelqa
