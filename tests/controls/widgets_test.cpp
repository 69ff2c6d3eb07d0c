// The small widget classes on real widgets: panels, the status bar, the list view with its
// column limits, its double-click and its Enter, self-sizing labels and tab pages that say
// when they are shown.
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSizeGrip>
#include <QTabWidget>
#include <QTest>

#include "Label.h"
#include "ListView.h"
#include "Panel.h"
#include "StatusBar.h"
#include "TabSheet.h"
#include "enter_counter.h"
#include "paint_counter.h"

namespace {

using test_support::EnterCounter;
using test_support::PaintCounter;

// The list view of the USB page: four columns with their limits.
struct List {
    // Declared before the view because the view's initialiser takes its address. As the parent it
    // also deletes the view, so nothing here frees it.
    QWidget top;
    TListView* view = new TListView(&top);

    // The limits are strings of three numbers: starting width, smallest width, largest width,
    // where a largest of 0 sets no upper bound. The tests below lean on these values, for example
    // 277 - 60 = 217 for a drag within the limits of column 2.
    List() {
        view->setColumnCount(4);
        // Column 1 gets its right alignment here and nowhere else in the fixture; listViewRows
        // expects the cells of that column to have it too.
        auto* no = new QTableWidgetItem(QStringLiteral("No"));
        no->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        view->setHorizontalHeaderItem(1, no);
        view->setColumnSizes({QStringLiteral("18 18 18"), QStringLiteral("24 24 24"),
                              QStringLiteral("277 160 0"), QStringLiteral("110 110 110")});
        // The starting widths add up to 18 + 24 + 277 + 110 = 429, 4 less than the view's width.
        // The view ends at y = 105, which leaves a strip of the window free below it.
        view->setGeometry(8, 8, 433, 97);
        top.resize(460, 120);
        top.show();
    }
    // The x of the divider at the right of `column`, in the header's viewport.
    int Divider(int column) const {
        // The last pixel of the section, still inside it: with nothing scrolled, column 0 gives 0
        // + 18 - 1 = 17. A header takes a press this near the edge as a grip on the divider.
        const QHeaderView* header = view->horizontalHeader();
        return header->sectionViewportPosition(column) + header->sectionSize(column) - 1;
    }
    // Drags the divider of `column` by `dx` pixels, and keeps the width seen before the button is
    // let go. The window has to be exposed first, as the positions come from the laid-out header.
    void Drag(int column, int dx) {
        QWidget* header = view->horizontalHeader()->viewport();
        const QPoint from(Divider(column), header->height() / 2);
        QTest::mousePress(header, Qt::LeftButton, {}, from);
        // Built by hand so that it carries the left button as held: a header view takes a move
        // with no button down as no drag. The changed button is NoButton, since a move presses
        // nothing.
        QMouseEvent move(QEvent::MouseMove, QPointF(from + QPoint(dx, 0)),
                         QPointF(header->mapToGlobal(from + QPoint(dx, 0))), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(header, &move);
        // Read between the move and the release, because the release is what brings the width back
        // within its limits.
        widthDuringDrag = view->columnWidth(column);
        QTest::mouseRelease(header, Qt::LeftButton, {}, from + QPoint(dx, 0));
    }
    // Set by Drag; 0 until the first drag.
    int widthDuringDrag = 0;
};

}  // namespace

// Qt Test finds the private slots through the meta-object and runs them as tests. A slot named
// like a test with _data added fills that test's table before it runs, so the two names must
// change together. The fixtures are locals of the tests, so no widget passes from one test to the
// next.
class WidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void panelDefaults();
    void panelRepaintsOnlyOnChange_data();
    void panelRepaintsOnlyOnChange();

    void statusBarPanels();
    void statusBarKeepsItsFont();

    void listViewProperties();
    void listViewWidthsSetAreClamped_data();
    void listViewWidthsSetAreClamped();
    void listViewDraggedDividerSnapsBack_data();
    void listViewDraggedDividerSnapsBack();
    void listViewRows();
    void listViewDoubleClick_data();
    void listViewDoubleClick();
    void listViewEnter_data();
    void listViewEnter();
    void listViewSelectionOnlyWithFocus();
    void listViewFilledWhileHiddenShowsTheSame();

    void labelSizesToText_data();
    void labelSizesToText();

    void tabSheetShown();
};

// A panel fresh from its constructor, before any setter. The repaint test relies on the colour
// found here, as it uses ButtonFace for "unchanged" without setting it first.
void WidgetsTest::panelDefaults() {
    TPanel panel;
    QCOMPARE(panel.color(), TPanel::ButtonFace());
    QCOMPARE(panel.bevelOuter(), TPanel::bvRaised);
    QCOMPARE(panel.bevelInner(), TPanel::bvNone);
    QCOMPARE(panel.focusPolicy(), Qt::NoFocus);
}

// A row differs from the panel's starting state (ButtonFace, lowered inner bevel, "LED0") in one
// property at most, so the expected count is 0 or 1.
void WidgetsTest::panelRepaintsOnlyOnChange_data() {
    QTest::addColumn<QColor>("color");
    QTest::addColumn<TPanel::Bevel>("inner");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("paints");

    const QColor face = TPanel::ButtonFace();
    QTest::newRow("nothing changes") << face << TPanel::bvLowered << "LED0" << 0;
    QTest::newRow("colour") << QColor(0xFF00FF) << TPanel::bvLowered << "LED0" << 1;
    QTest::newRow("inner bevel") << face << TPanel::bvNone << "LED0" << 1;
    QTest::newRow("caption") << face << TPanel::bvLowered << "SW0" << 1;
}

// Brings a shown panel to a known, fully painted state, then calls the three setters in a row and
// counts the paints and changes that follow.
void WidgetsTest::panelRepaintsOnlyOnChange() {
    QFETCH(QColor, color);
    QFETCH(TPanel::Bevel, inner);
    QFETCH(QString, caption);
    QFETCH(int, paints);

    TPanel panel;
    panel.setCaption(QStringLiteral("LED0"));
    panel.setBevelInner(TPanel::bvLowered);
    panel.resize(33, 33);
    PaintCounter counter;
    panel.installEventFilter(&counter);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // The paints of the first showing must be over before the count is cleared; one still pending
    // would be counted as the setters' work.
    QTRY_VERIFY(counter.paints > 0);
    QCoreApplication::processEvents();
    counter.paints = 0;
    // Changes() is a running total, and the setters above may have added to it, so the difference
    // is compared below.
    const int changes = panel.Changes();

    // The setters are called whatever the row: those given the value already held must cause
    // neither a change nor a paint.
    panel.setColor(color);
    panel.setBevelInner(inner);
    panel.setCaption(caption);
    QCoreApplication::processEvents();  // delivers the pending update, if any

    QCOMPARE(counter.paints, paints);
    // The paint count alone could miss a needless update, since Qt merges updates requested before
    // the next event pass into one paint. The change count shows it.
    QCOMPARE(panel.Changes() - changes, paints);  // one change each, one repaint each
    QCOMPARE(panel.color(), color);
    QCOMPARE(panel.bevelInner(), inner);
}

// Positions follow from the widths before them: 150, 150 + 100 = 250, 250 + 120 = 370. They are
// read without showing the window or running events, so the bar must lay its panels out at once.
void WidgetsTest::statusBarPanels() {
    QWidget window;
    auto* bar = new TStatusBar(&window);
    bar->setGeometry(0, 307, 472, 19);
    const int widths[] = {150, 100, 120, 100};
    for (int w : widths) {
        // Being constructed with the bar as parent is enough to join it; the order of construction
        // is the order from left to right.
        auto* panel = new TStatusPanel(bar);
        panel->setPanelWidth(w);
    }
    bar->Panel(3)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    QCOMPARE(bar->PanelCount(), 4);
    // An index past the end or below zero gives null rather than a panel.
    QCOMPARE(bar->Panel(4), nullptr);
    QCOMPARE(bar->Panel(-1), nullptr);
    QCOMPARE(bar->Panel(1)->x(), 150);
    QCOMPARE(bar->Panel(2)->x(), 250);
    QCOMPARE(bar->Panel(3)->x(), 370);
    // With its own width of 100 the last panel would end at 370 + 100 - 1 = 469; it is stretched
    // to the bar's last pixel, 471.
    QCOMPARE(bar->Panel(3)->geometry().right(), 471);  // the last runs to the right edge

    // Widening the first panel by 2 pushes the later ones right by 2, while the last gives up the
    // 2 and keeps its right edge.
    bar->Panel(0)->setPanelWidth(152);
    QCOMPARE(bar->Panel(1)->x(), 152);
    QCOMPARE(bar->Panel(3)->x(), 372);
    QCOMPARE(bar->Panel(3)->geometry().right(), 471);
    QCOMPARE(bar->Panel(0)->frameShadow(), QFrame::Sunken);
    // QStatusBar comes with a size grip unless it is turned off. The search from the window covers
    // the children at every depth.
    QVERIFY(window.findChildren<QSizeGrip*>().isEmpty());
}

// A font set on a window normally passes down to its children. The bar and its panel must keep the
// application's font for QStatusBar instead, even though both exist when the window's font
// changes.
void WidgetsTest::statusBarKeepsItsFont() {
    QWidget window;
    auto* bar = new TStatusBar(&window);
    auto* panel = new TStatusPanel(bar);
    QFont big(QStringLiteral("IPAPGothic"));
    big.setPixelSize(31);
    window.setFont(big);
    QCOMPARE(bar->font(), QApplication::font("QStatusBar"));
    QCOMPARE(panel->font(), QApplication::font("QStatusBar"));
}

void WidgetsTest::listViewProperties() {
    List list;
    TListView* v = list.view;
    QVERIFY(v->showGrid());
    QCOMPARE(v->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(v->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(v->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(!v->horizontalHeader()->sectionsClickable());
    QVERIFY(!v->verticalHeader()->isVisible());
    QCOMPARE(v->frameShadow(), QFrame::Sunken);
    // The limits read back as the strings that were set, in column order.
    QCOMPARE(v->columnSizes(),
             QStringList({QStringLiteral("18 18 18"), QStringLiteral("24 24 24"),
                          QStringLiteral("277 160 0"), QStringLiteral("110 110 110")}));
}

// Widths outside the limits go to the nearer one: 40 comes down to 18, and 100 goes up to 160. The
// row with 900 shows that a largest width of 0 means unbounded, not zero.
void WidgetsTest::listViewWidthsSetAreClamped_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("expected");

    QTest::newRow("S wider") << 0 << 40 << 18;
    QTest::newRow("No narrower") << 1 << 5 << 24;
    QTest::newRow("description below min") << 2 << 100 << 160;
    QTest::newRow("description, no max") << 2 << 900 << 900;
    QTest::newRow("description within") << 2 << 200 << 200;
    QTest::newRow("serial zero") << 3 << 0 << 110;
}

void WidgetsTest::listViewWidthsSetAreClamped() {
    QFETCH(int, column);
    QFETCH(int, width);
    QFETCH(int, expected);

    List list;
    // The out-of-range width is asked for twice, by two setters. The second call starts from a
    // width already in range, so an unclamped base setter would show at once.
    list.view->SetClampedColumnWidth(column, width);
    QCOMPARE(list.view->columnWidth(column), expected);
    // The base's setter is clamped as well.
    list.view->setColumnWidth(column, width);
    QCOMPARE(list.view->columnWidth(column), expected);
}

// The widths reached during the drag are 18 + 30 = 48, 110 - 50 = 60, 277 - 200 = 77 and 277 - 60
// = 217. Of these just the last is within its limits and stays after the release.
void WidgetsTest::listViewDraggedDividerSnapsBack_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("dx");
    QTest::addColumn<int>("expected");

    QTest::newRow("S wider") << 0 << 30 << 18;
    QTest::newRow("serial narrower") << 3 << -50 << 110;
    QTest::newRow("description below min") << 2 << -200 << 160;
    QTest::newRow("description within") << 2 << -60 << 217;
}

// Checks both halves of a drag: free movement while the button is down, and the clamp once it is
// released.
void WidgetsTest::listViewDraggedDividerSnapsBack() {
    QFETCH(int, column);
    QFETCH(int, dx);
    QFETCH(int, expected);

    List list;
    QVERIFY(QTest::qWaitForWindowExposed(&list.top));
    const int before = list.view->columnWidth(column);
    list.Drag(column, dx);
    QCOMPARE(list.widthDuringDrag, before + dx);  // the divider follows the mouse
    QCOMPARE(list.view->columnWidth(column), expected);
}

void WidgetsTest::listViewRows() {
    List list;
    int record = 7;
    // AddRow returns the index of the new row. The record goes in as a bare pointer and is
    // compared by address, so the list has no part in its lifetime.
    QCOMPARE(list.view->AddRow({QStringLiteral("*"), QStringLiteral("0"), QStringLiteral("A"),
                                QStringLiteral("S1")},
                               QVariant::fromValue(static_cast<void*>(&record))),
             0);
    // A row added with no texts still gets its cells: item(1, 3) is dereferenced below and has an
    // empty text.
    QCOMPARE(list.view->AddRow({}), 1);
    QCOMPARE(list.view->rowCount(), 2);
    QCOMPARE(list.view->item(0, 2)->text(), QStringLiteral("A"));
    QCOMPARE(list.view->RowData(0).value<void*>(), static_cast<void*>(&record));
    // Row 1 was added without data and row 5 does not exist; both give an invalid QVariant, so a
    // caller can test for it without checking the range first.
    QVERIFY(!list.view->RowData(1).isValid());
    QVERIFY(!list.view->RowData(5).isValid());
    QCOMPARE(list.view->item(1, 3)->text(), QString());
    QVERIFY(list.view->item(0, 1)->textAlignment() & Qt::AlignRight);
    QVERIFY(!(list.view->item(0, 2)->flags() & Qt::ItemIsEditable));
}

void WidgetsTest::listViewDoubleClick_data() {
    QTest::addColumn<bool>("onRow");
    QTest::newRow("on a row") << true;
    QTest::newRow("below the last row") << false;
}

// One double-click must give one dblClicked, on a row or in the empty space below the rows.
void WidgetsTest::listViewDoubleClick() {
    QFETCH(bool, onRow);

    List list;
    list.view->AddRow({QString(), QStringLiteral("0")});
    list.view->AddRow({QString(), QStringLiteral("1")});
    QVERIFY(QTest::qWaitForWindowExposed(&list.top));
    // Starting on row 1 makes the two outcomes differ: a press on row 0 moves the current row to
    // 0, a press below the rows leaves it at 1.
    list.view->setCurrentCell(1, 0);
    QSignalSpy spy(list.view, &TListView::dblClicked);

    const QRect row0 = list.view->visualItemRect(list.view->item(0, 1));
    // Three pixels above the viewport's bottom edge, which is below the last row as long as two
    // rows do not fill the view.
    const QPoint at =
        onRow ? row0.center() : QPoint(row0.center().x(), list.view->viewport()->height() - 3);
    QWidget* viewport = list.view->viewport();
    // A real double-click begins with an ordinary press and release, so these come first. The
    // press moves the current row, and the count of 1 shows that neither it nor the release emits
    // the signal.
    QTest::mousePress(viewport, Qt::LeftButton, {}, at);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);

    QCOMPARE(spy.count(), 1);
    QCOMPARE(list.view->currentRow(), onRow ? 0 : 1);  // below the rows the focus stays
    QVERIFY(list.view->item(0, 0)->text().isEmpty());  // no editing began
}

// `emitted` and `passedOn` add up to 1 in each row: the list either takes the key or leaves it to
// its parent.
void WidgetsTest::listViewEnter_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<int>("focusedRow");  // -1: none
    QTest::addColumn<int>("emitted");     // enterPressed
    QTest::addColumn<int>("passedOn");    // presses that reached the list's parent

    const Qt::KeyboardModifiers none;
    // The casts matter: a value streamed into a row must have exactly its column's type, and
    // Qt::Key is not int.
    QTest::newRow("Return on a row") << int(Qt::Key_Return) << none << 1 << 1 << 0;
    // The keypad's Enter arrives with KeypadModifier set, which must not count as a modifier the
    // way Shift, Ctrl and Alt do.
    QTest::newRow("keypad Enter on a row")
        << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier) << 0 << 1 << 0;
    QTest::newRow("Shift+Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::ShiftModifier)
                                  << 1 << 0 << 1;
    QTest::newRow("Ctrl+Return") << int(Qt::Key_Return)
                                 << Qt::KeyboardModifiers(Qt::ControlModifier) << 1 << 0 << 1;
    QTest::newRow("Alt+Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::AltModifier)
                                << 1 << 0 << 1;
    QTest::newRow("Return, no row focused") << int(Qt::Key_Return) << none << -1 << 0 << 1;
}

void WidgetsTest::listViewEnter() {
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(int, focusedRow);
    QFETCH(int, emitted);
    QFETCH(int, passedOn);

    List list;
    list.view->AddRow({QString(), QStringLiteral("0")});
    list.view->AddRow({QString(), QStringLiteral("1")});
    // A widget has keyboard focus only in the active window, so the window is activated before the
    // focus is asked for.
    QApplication::setActiveWindow(&list.top);
    QVERIFY(QTest::qWaitForWindowActive(&list.top));
    // Focus comes before the choice of row: an item view that gains focus with no current cell
    // picks one itself, which would spoil the case with no row focused.
    list.view->setFocus();
    QTRY_VERIFY(list.view->hasFocus());
    // No row focused: as after a scan, until a row is clicked or reached with the keyboard.
    list.view->setCurrentIndex(focusedRow >= 0 ? list.view->model()->index(focusedRow, 0)
                                               : QModelIndex());
    QCOMPARE(list.view->currentRow(), focusedRow);
    QSignalSpy enter(list.view, &TListView::enterPressed);
    QSignalSpy clicks(list.view, &TListView::dblClicked);
    EnterCounter parent;
    // A key press that the list ignores goes on to its parent widget, where this filter counts it.
    list.top.installEventFilter(&parent);

    QTest::keyClick(list.view, Qt::Key(key), modifiers);

    QCOMPARE(enter.count(), emitted);
    QCOMPARE(parent.presses, passedOn);
    // Enter has its own signal and must not raise the double-click's as well.
    QCOMPARE(clicks.count(), 0);
    QCOMPARE(list.view->currentRow(), focusedRow);  // Enter moves nothing
}

// Compares one pixel of the drawn cell with the highlight colour, first with the list focused and
// then with the focus moved to a line edit in the same window.
void WidgetsTest::listViewSelectionOnlyWithFocus() {
    List list;
    auto* other = new QLineEdit(&list.top);
    // Below the list, which ends at y = 105, so that it covers none of the cells.
    other->move(0, 110);
    other->show();
    list.view->AddRow({QString(), QStringLiteral("0"), QStringLiteral("module")});
    QApplication::setActiveWindow(&list.top);
    QVERIFY(QTest::qWaitForWindowActive(&list.top));
    list.view->selectRow(0);
    // Three pixels in from the corner, to sample the cell's fill rather than its edge.
    const QPoint cell = list.view->visualItemRect(list.view->item(0, 2)).topLeft() + QPoint(3, 3);
    const QColor highlight = list.view->palette().color(QPalette::Active, QPalette::Highlight);

    list.view->setFocus();
    QTRY_VERIFY(list.view->hasFocus());
    QCOMPARE(list.view->viewport()->grab().toImage().pixelColor(cell), highlight);

    other->setFocus();
    QTRY_VERIFY(other->hasFocus());
    // Checked so that the missing highlight cannot be explained by a lost selection.
    QVERIFY(list.view->item(0, 2)->isSelected());  // still selected, only not drawn
    QVERIFY(list.view->viewport()->grab().toImage().pixelColor(cell) != highlight);
}

// A list filled while it is hidden, as the USB page's list is while the window is built,
// shows with the header, rows and scroll bar of one filled while shown.
void WidgetsTest::listViewFilledWhileHiddenShowsTheSame() {
    // Both lists are filled by the same steps, so a difference between them can come only from
    // being shown or hidden at the time.
    const auto fill = [](TListView* view) {
        view->setColumnCount(4);
        view->setHorizontalHeaderItem(1, new QTableWidgetItem(QStringLiteral("No")));
        view->setHorizontalHeaderItem(2, new QTableWidgetItem(QStringLiteral("記述")));
        view->setColumnSizes({QStringLiteral("18 18 18"), QStringLiteral("24 24 24"),
                              QStringLiteral("277 160 0"), QStringLiteral("110 110 110")});
        QFont font = view->font();
        font.setPixelSize(15);  // taller rows and header than the default font's
        view->setFont(font);
        for (int row = 0; row < 8; ++row) {  // more rows than the list shows
            view->AddRow({QString(), QString::number(row), QStringLiteral("モジュール")});
        }
    };
    QWidget shown;
    QWidget hidden;
    TListView* laidOut = nullptr;
    TListView* deferred = nullptr;
    // Both views are built alike, and their windows are the same size; which pointer receives the
    // view is the one difference.
    for (QWidget* top : {&shown, &hidden}) {
        auto* view = new TListView(top);
        view->setFocusPolicy(Qt::NoFocus);  // no current cell from a focus that either got
        view->setGeometry(8, 8, 433, 97);
        top->resize(460, 120);
        (top == &shown ? laidOut : deferred) = view;
    }
    shown.show();
    QVERIFY(QTest::qWaitForWindowExposed(&shown));
    // The order is the point of the test: the first list is filled after its window is exposed,
    // the second before its window is shown.
    fill(laidOut);
    fill(deferred);
    hidden.show();
    QVERIFY(QTest::qWaitForWindowExposed(&hidden));
    // Retried, as a view may finish its layout in later events. The geometry is compared before
    // the image, so that a layout fault is reported as numbers.
    QTRY_COMPARE(deferred->horizontalHeader()->geometry(), laidOut->horizontalHeader()->geometry());
    QTRY_COMPARE(deferred->viewport()->geometry(), laidOut->viewport()->geometry());
    // Laid out for the font it has now: the header as tall as its captions in that font ask.
    QCOMPARE(deferred->horizontalHeader()->height(),
             deferred->horizontalHeader()->sizeHint().height());
    // Does not rest on the header's own hint: the height must exceed a line of text in the new
    // font.
    QVERIFY(deferred->horizontalHeader()->height() > QFontMetrics(deferred->font()).height());
    // Confirms that eight rows overflow the view; without that the scroll bar comparisons would
    // prove nothing.
    QVERIFY(laidOut->verticalScrollBar()->isVisible());
    QCOMPARE(deferred->verticalScrollBar()->isVisible(), true);
    QCOMPARE(deferred->verticalScrollBar()->maximum(), laidOut->verticalScrollBar()->maximum());
    // The whole widget as drawn, pixel for pixel: header, rows and scroll bar together.
    QTRY_COMPARE(deferred->grab().toImage(), laidOut->grab().toImage());
}

void WidgetsTest::labelSizesToText_data() {
    QTest::addColumn<bool>("right");
    QTest::addColumn<QString>("text");

    // Plain string literals streamed into a QString column are read as UTF-8, which the Japanese
    // texts need.
    QTest::newRow("left, longer") << false << "スピード mS";
    QTest::newRow("left, shorter") << false << "S";
    QTest::newRow("right, longer") << true << "レベルメータ >>>";
    QTest::newRow("right, shorter") << true << "S";
}

// The label fits itself to its text. Left-aligned it keeps its x, and right-aligned its right
// edge, so it grows or shrinks on the other side.
void WidgetsTest::labelSizesToText() {
    QFETCH(bool, right);
    QFETCH(QString, text);

    QWidget window;
    auto* label = new TLabel(&window);
    if (right) {
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    label->setGeometry(24, 20, 22, 12);
    label->setText(QStringLiteral("SW7"));
    // Taken after "SW7" has been fitted, so the comparison is between two self-chosen sizes and
    // not with the width of 22 set by hand.
    const QRect before = label->geometry();

    label->setText(text);

    const QFontMetrics fm(label->font());
    QCOMPARE(label->width(), fm.horizontalAdvance(text));
    // The height too follows the font, not the 12 given to setGeometry; the top stays at 20.
    QCOMPARE(label->height(), fm.height());
    QCOMPARE(label->y(), 20);
    if (right) {
        QCOMPARE(label->geometry().right(), before.right());
    } else {
        QCOMPARE(label->x(), 24);
    }
    // Makes sure that the row's text really differs in width from "SW7", or the edge checks would
    // pass without a resize.
    QVERIFY(label->width() != before.width());

    // A new font refits it as well.
    QFont font = label->font();
    font.setPixelSize(30);
    // Set on the window, so it reaches the label by inheritance, not through the label's own
    // setFont.
    window.setFont(font);
    QCOMPARE(label->width(), QFontMetrics(label->font()).horizontalAdvance(text));
}

// Counts `shown` for two pages: it comes when a page becomes visible, not when it is merely the
// current one.
void WidgetsTest::tabSheetShown() {
    QTabWidget tabs;
    auto* first = new TTabSheet;
    auto* second = new TTabSheet;
    // The tab widget takes ownership of the pages, which were made without a parent.
    tabs.addTab(first, QStringLiteral("1"));
    tabs.addTab(second, QStringLiteral("2"));
    QSignalSpy firstShown(first, &TTabSheet::shown);
    QSignalSpy secondShown(second, &TTabSheet::shown);

    // The first page added is current already, and with the tab widget still hidden no page is
    // visible.
    tabs.setCurrentIndex(0);
    QCOMPARE(firstShown.count(), 0);  // no window shown yet
    tabs.show();
    QCOMPARE(firstShown.count(), 1);  // shown with its window
    QCOMPARE(secondShown.count(), 0);
    tabs.setCurrentIndex(1);
    QCOMPARE(secondShown.count(), 1);
    // Coming back to a page emits again, so whoever listens must be ready for more than one
    // `shown` per page.
    tabs.setCurrentIndex(0);
    QCOMPARE(firstShown.count(), 2);
    QCOMPARE(secondShown.count(), 1);
}

// Supplies main() with the QApplication that widgets need. The moc output is included after it
// because the Q_OBJECT class is defined in a source file, and the generated code needs the full
// class definition.
QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
