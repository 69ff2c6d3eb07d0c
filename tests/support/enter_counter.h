// Counts the Enter keys (Return or the keypad's) that reach the widget it watches, whether
// typed at it or passed up from a child (install it as the widget's event filter).
#pragma once

#include <QEvent>
#include <QKeyEvent>
#include <QObject>

namespace test_support {

class EnterCounter : public QObject {
public:
    int presses = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<const QKeyEvent*>(event)->key();
            presses += key == Qt::Key_Return || key == Qt::Key_Enter ? 1 : 0;
        }
        return false;
    }
};

}  // namespace test_support
