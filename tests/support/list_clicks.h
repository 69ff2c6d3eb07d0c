// Mouse and keyboard actions on the module list as a user makes them.
#pragma once

#include <QTest>

#include "ListView.h"

namespace test_support {

// A double-click on a row: press, release, then the double-click, all on the viewport at
// the row's centre (a lone double-click event is not a double-click to an item view).
inline void DoubleClickRow(TListView* view, int row) {
    const QPoint at = view->visualItemRect(view->item(row, 0)).center();
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
}

// Enter on a row as a keyboard user gives it: the list takes the focus from the keyboard
// (which puts it on the first row when none has it), the arrow keys move the focus to the
// row, then Enter with `modifiers`.
inline void EnterOnRow(TListView* view, int row, Qt::KeyboardModifiers modifiers = {}) {
    view->setFocus(Qt::TabFocusReason);
    for (int step = 0; step < view->rowCount() && view->currentRow() != row; ++step) {
        QTest::keyClick(view, view->currentRow() < row ? Qt::Key_Down : Qt::Key_Up);
    }
    QTest::keyClick(view, Qt::Key_Return, modifiers);
}

// The texts of a row, column by column.
inline QStringList RowTexts(const TListView* view, int row) {
    QStringList texts;
    for (int column = 0; column < view->columnCount(); ++column) {
        const QTableWidgetItem* cell = view->item(row, column);
        texts << (cell != nullptr ? cell->text() : QStringLiteral("<none>"));
    }
    return texts;
}

}  // namespace test_support
