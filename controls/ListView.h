// TListView: a report-style list: rows of cells under column headers, grid lines, whole
// rows selected one at a time, no editing. Each column keeps its width within its limits:
// a width the program sets is clamped, and a divider the user drags snaps back into the
// limits when the mouse is released.
#pragma once

#include <QStringList>
#include <QTableWidget>
#include <QVariant>
#include <vector>

class TListView : public QTableWidget {
    Q_OBJECT
    // One entry per column, "width min max" in pixels; a max of 0 means no upper limit.
    Q_PROPERTY(QStringList columnSizes READ columnSizes WRITE setColumnSizes)

public:
    struct Limits {
        int min = 0;
        int max = 0;  // 0: none
    };

    explicit TListView(QWidget* parent = nullptr);

    QStringList columnSizes() const;
    void setColumnSizes(const QStringList& sizes);

    Limits ColumnLimits(int column) const;
    void SetColumnLimits(int column, Limits limits);
    // Sets the width, raised to the column's minimum or lowered to its maximum.
    void SetClampedColumnWidth(int column, int width);
    int ClampWidth(int column, int width) const;

    // Appends a row; `texts` fill the columns from the left (the first is the row's
    // caption), each aligned like its column's header, and `rowData` is kept with the row.
    int AddRow(const QStringList& texts, const QVariant& rowData = {});
    QVariant RowData(int row) const;

signals:
    // A left double-click anywhere in the rows' area, on a row or below the last one.
    void dblClicked();
    // Enter (Return or the keypad's) without Shift, Ctrl or Alt while a row has the focus;
    // the key goes no further. Without a focused row, or with a modifier, Enter passes on.
    void enterPressed();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Qt lays out a view's headers and scroll bars again at each change of its columns,
    // header items and fonts, and sizes its header by measuring every caption in bold; so
    // it does while the view is hidden, as the list of a page not shown is. A hidden list
    // leaves that to its showing, when it is laid out once for what it then holds.
    void updateGeometries() override;
    void showEvent(QShowEvent* event) override;

private:
    void OnSectionResized(int column, int oldSize, int newSize);
    void FitRowHeight();
    bool geometriesPending_ = false;  // laid out last before a change, while hidden
    // The selection is drawn only while the list has the focus.
    void ShowSelection(bool shown);

    std::vector<Limits> limits_;
    bool dragging_ = false;  // the user is dragging a divider: clamp when it ends
};
