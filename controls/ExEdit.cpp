#include "ExEdit.h"

#include <QFocusEvent>
#include <QKeyEvent>

namespace {

Qt::Alignment QtAlignment(TExEdit::TAlignment value) {
    switch (value) {
        case TExEdit::taRightJustify:
            return Qt::AlignRight | Qt::AlignVCenter;
        case TExEdit::taCenter:
            return Qt::AlignHCenter | Qt::AlignVCenter;
        case TExEdit::taLeftJustify:
            break;
    }
    return Qt::AlignLeft | Qt::AlignVCenter;
}

// Focus moves between windows or into a popup and back do not count as entering or
// leaving the control.
bool WithinWindow(const QFocusEvent* event) {
    return event->reason() != Qt::ActiveWindowFocusReason &&
           event->reason() != Qt::PopupFocusReason;
}

}  // namespace

TExEdit::TExEdit(QWidget* parent) : QLineEdit(parent) {
    setAlignment(QtAlignment(alignment_));
}

void TExEdit::SetAlignment(TAlignment value) {
    if (value == alignment_) {
        return;
    }
    alignment_ = value;
    setAlignment(QtAlignment(value));
    emit AlignmentChanged(value);
}

void TExEdit::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Enter is a carriage return, and that is discarded here; Ctrl+Enter types a line
        // feed, which goes into the text like any other character (Alt+Enter types none).
        const Qt::KeyboardModifiers mods = event->modifiers();
        if ((mods & Qt::ControlModifier) && !(mods & Qt::AltModifier)) {
            insert(QStringLiteral("\n"));
        }
        // Accepted either way, so that the key goes no further: not to the base (which
        // would raise returnPressed and editingFinished) and not to the window.
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void TExEdit::focusInEvent(QFocusEvent* event) {
    const bool hadSelection = hasSelectedText();
    const int cursor = cursorPosition();
    QLineEdit::focusInEvent(event);
    // The base selects the whole text when tabbed into; this control leaves that to its
    // owner, so the cursor goes back where it was.
    if (!hadSelection && hasSelectedText()) {
        setCursorPosition(cursor);
    }
    if (WithinWindow(event)) {
        emit entered();
    }
}

void TExEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (WithinWindow(event)) {
        emit exited();
    }
}
