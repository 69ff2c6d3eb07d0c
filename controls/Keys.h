// Keys as the controls and the window read them.
#pragma once

#include <QKeyEvent>

// Enter, from the main keyboard (Return) or the keypad, without Shift, Ctrl or Alt.
inline bool IsPlainEnter(const QKeyEvent& event) {
    const bool enter = event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
    return enter &&
           !(event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier));
}
