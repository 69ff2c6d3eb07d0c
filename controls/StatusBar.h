// TStatusBar: a status bar of panels side by side, each with a lowered bevel, its own
// width and text alignment; the last panel runs to the right edge. It has no size grip and
// writes in the system's status-bar font, not in the window's.
#pragma once

#include <QLabel>
#include <QWidget>

class TStatusPanel : public QLabel {
    Q_OBJECT
    // Pixels from this panel's left edge to the next one's; the bar places the panels by it.
    Q_PROPERTY(int panelWidth READ panelWidth WRITE setPanelWidth)

public:
    explicit TStatusPanel(QWidget* parent = nullptr);

    int panelWidth() const { return panelWidth_; }
    void setPanelWidth(int width);

private:
    int panelWidth_ = 50;
};

class TStatusBar : public QWidget {
    Q_OBJECT

public:
    explicit TStatusBar(QWidget* parent = nullptr);

    // The panels in order, left to right.
    int PanelCount() const;
    TStatusPanel* Panel(int index) const;

    // Places the panels by their widths.
    void LayoutPanels();

protected:
    void resizeEvent(QResizeEvent* event) override;
};
