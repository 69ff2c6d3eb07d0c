/*
 * Places the panels, which are the bar's direct child widgets, from left to right in the order of
 * the child list. LayoutPanels does the work, called when the bar is resized and when a panel's
 * width is set. The bar keeps no list of its own, so each call looks the panels up anew.
 */
#include "StatusBar.h"

#include <QApplication>
#include <QList>

namespace {

constexpr int kTopBorder = 2;  // pixels above the panels
constexpr int kPanelGap = 2;   // pixels between one panel's bevel and the next

QList<TStatusPanel*> Panels(const TStatusBar* bar) {
    return bar->findChildren<TStatusPanel*>(Qt::FindDirectChildrenOnly);
}

}  // namespace

TStatusPanel::TStatusPanel(QWidget* parent) : QLabel(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(1);
    setIndent(2);
    setForegroundRole(QPalette::ButtonText);
}

void TStatusPanel::setPanelWidth(int width) {
    panelWidth_ = width < 0 ? 0 : width;
    // A panel whose parent is not a status bar only stores its width.
    if (auto* bar = qobject_cast<TStatusBar*>(parentWidget())) {
        bar->LayoutPanels();
    }
}

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent) {
    // Every attribute counts as set here, so that the window's font does not reach the bar.
    QFont font = QApplication::font("QStatusBar");
    font.setResolveMask(QFont::AllPropertiesResolved);
    setFont(font);
}

int TStatusBar::PanelCount() const {
    return static_cast<int>(Panels(this).size());
}

TStatusPanel* TStatusBar::Panel(int index) const {
    const QList<TStatusPanel*> panels = Panels(this);
    // An index out of range gives null.
    return index >= 0 && index < panels.size() ? panels[index] : nullptr;
}

void TStatusBar::LayoutPanels() {
    const QList<TStatusPanel*> panels = Panels(this);
    const int height = this->height() - kTopBorder;
    int left = 0;
    for (qsizetype i = 0; i < panels.size(); ++i) {
        const bool last = i + 1 == panels.size();
        // In a bar 300 wide, panels of 100, 60 and 50 are drawn 98, 58 and 140 wide at 0, 100 and
        // 160: the last one's own width does not count.
        const int width = last ? this->width() - left : panels[i]->panelWidth() - kPanelGap;
        // The width falls below 0 when a panel is narrower than the gap or the bar ends before the
        // last panel.
        panels[i]->setGeometry(left, kTopBorder, width < 0 ? 0 : width, height);
        left += panels[i]->panelWidth();
    }
}

void TStatusBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayoutPanels();
}
