/*
 * Paints a box in layers: the fill colour, the outer bevel, the inner bevel and the caption on
 * top. The setters only store a value, count the change and ask for a repaint, so the drawing
 * itself happens later, in paintEvent. The fill comes from color_, the bevels and the caption from
 * the widget's palette.
 */
#include "Panel.h"

#include <QApplication>
#include <QPainter>

namespace {

// A bevel one pixel wide along the inside of `r`: light above and left when raised, dark
// when lowered.
void DrawBevel(QPainter& p, const QRect& r, TPanel::Bevel bevel, const QPalette& pal) {
    if (bevel == TPanel::bvNone) {
        return;
    }
    const bool raised = bevel == TPanel::bvRaised;
    const QColor topLeft = raised ? pal.color(QPalette::Light) : pal.color(QPalette::Dark);
    const QColor bottomRight = raised ? pal.color(QPalette::Dark) : pal.color(QPalette::Light);
    p.setPen(topLeft);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    // Drawn second, these lines take the two shared corners, bottom left and top right.
    p.setPen(bottomRight);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
}

}  // namespace

TPanel::TPanel(QWidget* parent) : QWidget(parent) {}

QColor TPanel::ButtonFace() {
    return QApplication::palette().color(QPalette::Button);
}

void TPanel::setCaption(const QString& caption) {
    if (caption == caption_) {
        return;
    }
    caption_ = caption;
    ++changes_;
    update();
}

void TPanel::setColor(const QColor& color) {
    if (color == color_) {
        return;
    }
    color_ = color;
    ++changes_;
    update();
}

void TPanel::setBevelOuter(Bevel bevel) {
    if (bevel == outer_) {
        return;
    }
    outer_ = bevel;
    ++changes_;
    update();
}

void TPanel::setBevelInner(Bevel bevel) {
    if (bevel == inner_) {
        return;
    }
    inner_ = bevel;
    ++changes_;
    update();
}

void TPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QRect r = rect();
    p.fillRect(r, color_);
    DrawBevel(p, r, outer_, palette());
    if (outer_ != bvNone) {
        // Moves the inner bevel inside the outer one: a 100 by 40 panel leaves it 98 by 38.
        // Without an outer bevel it runs along the edge.
        r.adjust(1, 1, -1, -1);
    }
    DrawBevel(p, r, inner_, palette());
    if (!caption_.isEmpty()) {
        p.setPen(palette().color(QPalette::WindowText));
        // Centred in the whole panel, so the bevels do not shift the caption.
        p.drawText(rect(), Qt::AlignCenter, caption_);
    }
}
