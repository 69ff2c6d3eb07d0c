// TLabel: a label that sizes itself to its text in its font; a right-aligned one keeps its
// right edge, so its text grows and shrinks to the left.
#pragma once

#include <QLabel>
#include <QString>

class TLabel : public QLabel {
    Q_OBJECT
    // Redeclared so that setting the property refits the label too.
    Q_PROPERTY(QString text READ text WRITE setText)

public:
    explicit TLabel(QWidget* parent = nullptr);

public slots:
    // Hides QLabel::setText so that every change of the text refits the label; the layout
    // and the program set texts through this.
    void setText(const QString& text);

protected:
    void changeEvent(QEvent* event) override;

private:
    void AutoSize();
};
