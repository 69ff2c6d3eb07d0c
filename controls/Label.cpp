/*
 * Refits the label through AutoSize after a text set here or a font change.
 */
#include "Label.h"

#include <QEvent>
#include <QFontMetrics>

TLabel::TLabel(QWidget* parent) : QLabel(parent) {}

void TLabel::setText(const QString& text) {
    QLabel::setText(text);
    AutoSize();
}

void TLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        AutoSize();
    }
}

void TLabel::AutoSize() {
    const QFontMetrics fm(font());
    const int width = fm.horizontalAdvance(text());
    const QRect old = geometry();
    // Right-aligned at x 100 and 50 wide, a text of 30 moves to 120: the right edge stays at 150.
    const int left = (alignment() & Qt::AlignRight) ? old.x() + old.width() - width : old.x();
    setGeometry(left, old.y(), width, fm.height());
}
