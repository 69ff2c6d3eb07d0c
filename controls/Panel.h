// TPanel: a flat box with a colour, a raised outer bevel one pixel wide, an optional inner
// bevel and a centred caption; it can hold other controls.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class TPanel : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString caption READ caption WRITE setCaption)
    Q_PROPERTY(QColor color READ color WRITE setColor)
    Q_PROPERTY(Bevel bevelOuter READ bevelOuter WRITE setBevelOuter)
    Q_PROPERTY(Bevel bevelInner READ bevelInner WRITE setBevelInner)

public:
    enum Bevel { bvNone, bvLowered, bvRaised };
    Q_ENUM(Bevel)

    explicit TPanel(QWidget* parent = nullptr);

    // The system's button-face colour, which a new panel has.
    static QColor ButtonFace();

    QString caption() const { return caption_; }
    QColor color() const { return color_; }
    Bevel bevelOuter() const { return outer_; }
    Bevel bevelInner() const { return inner_; }

    // Each setter repaints the panel only when the value changes.
    void setCaption(const QString& caption);
    void setColor(const QColor& color);
    void setBevelOuter(Bevel bevel);
    void setBevelInner(Bevel bevel);

    // How many setter calls have changed a value, each asking for a repaint.
    int Changes() const { return changes_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString caption_;
    QColor color_ = ButtonFace();
    Bevel outer_ = bvRaised;
    Bevel inner_ = bvNone;
    int changes_ = 0;
};
