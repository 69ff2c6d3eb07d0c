// Counts the paint events of the widgets it watches (install it as their event filter).
#pragma once

#include <QEvent>
#include <QObject>

namespace test_support {

class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        return false;
    }
};

}  // namespace test_support
