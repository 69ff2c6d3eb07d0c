// TTabSheet: a page of a tab widget that says when it is shown.
#pragma once

#include <QWidget>

class TTabSheet : public QWidget {
    Q_OBJECT
    // An integer the owner keeps with the page, as its platform's pages carry one.
    Q_PROPERTY(int Tag MEMBER Tag)

public:
    explicit TTabSheet(QWidget* parent = nullptr);

    int Tag = 0;

signals:
    // The page has become visible: selected, or shown with its window while selected. Not
    // raised when the window merely comes back from being minimised.
    void shown();

protected:
    void showEvent(QShowEvent* event) override;
};
