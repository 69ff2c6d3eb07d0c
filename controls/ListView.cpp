/*
 * Keeps column widths within per-column limits, fills rows, and fits a table widget's input and
 * look to a plain list. Widths set through the class go through ClampWidth, which reads limits_.
 * The header's resize signal leads to the same clamp, except while the event filter on the
 * header's viewport has dragging_ set; that filter clamps the columns at the release. Focus
 * changes swap the palette to show or hide the selection. While the list is hidden,
 * updateGeometries only notes that a layout is due, and showEvent carries it out.
 */
#include "ListView.h"

#include <QFocusEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QShowEvent>
#include <algorithm>

#include "Keys.h"

TListView::TListView(QWidget* parent) : QTableWidget(parent) {
    setShowGrid(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTabKeyNavigation(false);  // Tab leaves the list for the next control, as in a list view
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    verticalHeader()->hide();

    QHeaderView* header = horizontalHeader();
    header->setSectionsClickable(false);
    header->setSectionsMovable(false);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setMinimumSectionSize(1);  // the columns' own limits rule
    header->viewport()->installEventFilter(this);
    connect(header, &QHeaderView::sectionResized, this, &TListView::OnSectionResized);
    FitRowHeight();
    // A new list has no focus yet, so it begins with the selection hidden.
    ShowSelection(false);
}

// The length of limits_ sets the number of entries, so columns beyond the last one given limits
// are missing here.
QStringList TListView::columnSizes() const {
    QStringList sizes;
    for (size_t i = 0; i < limits_.size(); ++i) {
        const int column = static_cast<int>(i);
        sizes << QStringLiteral("%1 %2 %3")
                     .arg(columnWidth(column))
                     .arg(limits_[i].min)
                     .arg(limits_[i].max);
    }
    return sizes;
}

// Adds columns when there are too few but removes none. "200 40 120" gives limits of 40 to 120 and
// a width of 120; a missing or non-numeric part counts as 0, so "80" means a width of 80 without
// limits.
void TListView::setColumnSizes(const QStringList& sizes) {
    if (columnCount() < sizes.size()) {
        setColumnCount(static_cast<int>(sizes.size()));
    }
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        const QStringList parts = sizes[i].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        auto number = [&parts](qsizetype n) { return n < parts.size() ? parts[n].toInt() : 0; };
        const int column = static_cast<int>(i);
        // The limits go first, since the clamp in the next call reads them and would otherwise use
        // the column's old ones.
        SetColumnLimits(column, {number(1), number(2)});
        SetClampedColumnWidth(column, number(0));
    }
}

TListView::Limits TListView::ColumnLimits(int column) const {
    return column >= 0 && static_cast<size_t>(column) < limits_.size()
               ? limits_[static_cast<size_t>(column)]
               : Limits{};
}

// Negative limits become 0. Limits for a column that does not exist yet are stored all the same,
// and columns skipped over by the resize get no limits; an existing column is refitted at once.
void TListView::SetColumnLimits(int column, Limits limits) {
    if (column < 0) {
        return;
    }
    const auto index = static_cast<size_t>(column);
    if (limits_.size() <= index) {
        limits_.resize(index + 1);
    }
    limits_[index] = {std::max(limits.min, 0), std::max(limits.max, 0)};
    if (column < columnCount()) {
        SetClampedColumnWidth(column, columnWidth(column));
    }
}

int TListView::ClampWidth(int column, int width) const {
    const Limits limits = ColumnLimits(column);
    if (limits.max > 0 && width > limits.max) {
        width = limits.max;
    }
    // The minimum comes last and so wins over a smaller maximum: with min 50 and max 30, a width
    // of 40 drops to 30 and ends at 50.
    return std::max(width, limits.min);
}

void TListView::SetClampedColumnWidth(int column, int width) {
    if (column >= 0 && column < columnCount()) {
        setColumnWidth(column, ClampWidth(column, width));
    }
}

int TListView::AddRow(const QStringList& texts, const QVariant& rowData) {
    const int row = rowCount();
    insertRow(row);
    const int columns = std::max(columnCount(), 1);
    for (int column = 0; column < columns; ++column) {
        auto* item = new QTableWidgetItem(column < texts.size() ? texts[column] : QString());
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        if (const QTableWidgetItem* head = horizontalHeaderItem(column)) {
            item->setTextAlignment(
                Qt::Alignment::fromInt(static_cast<unsigned>(head->textAlignment())));
        }
        setItem(row, column, item);
    }
    // The row's data lives in its first cell, where RowData looks for it; replacing that item
    // would lose the data.
    item(row, 0)->setData(Qt::UserRole, rowData);
    return row;
}

QVariant TListView::RowData(int row) const {
    const QTableWidgetItem* cell = item(row, 0);
    return cell != nullptr ? cell->data(Qt::UserRole) : QVariant();
}

void TListView::mouseDoubleClickEvent(QMouseEvent* event) {
    QTableWidget::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton) {
        emit dblClicked();
    }
}

void TListView::keyPressEvent(QKeyEvent* event) {
    if (IsPlainEnter(*event) && currentRow() >= 0) {
        event->accept();
        emit enterPressed();
        return;
    }
    QTableWidget::keyPressEvent(event);
}

void TListView::changeEvent(QEvent* event) {
    QTableWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        FitRowHeight();
    }
}

void TListView::focusInEvent(QFocusEvent* event) {
    QTableWidget::focusInEvent(event);
    ShowSelection(true);
}

void TListView::focusOutEvent(QFocusEvent* event) {
    QTableWidget::focusOutEvent(event);
    ShowSelection(false);
}

// Changes the palette alone, so the current row stays selected and readable while the list lacks
// the focus.
void TListView::ShowSelection(bool shown) {
    if (shown) {
        setPalette(QPalette());  // the inherited colours again
        return;
    }
    // Selected rows drawn in the colours of unselected ones.
    QPalette pal = palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        pal.setColor(group, QPalette::Highlight, pal.color(group, QPalette::Base));
        pal.setColor(group, QPalette::HighlightedText, pal.color(group, QPalette::Text));
    }
    setPalette(pal);
}

bool TListView::eventFilter(QObject* watched, QEvent* event) {
    const bool press = event->type() == QEvent::MouseButtonPress;
    const bool release = event->type() == QEvent::MouseButtonRelease;
    if (watched == horizontalHeader()->viewport() && (press || release) &&
        static_cast<const QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // A left press anywhere in the header counts as a drag, not just one on a divider. The
        // event is still passed on, as the header needs it to do the resizing.
        dragging_ = press;
        if (release) {
            for (int column = 0; column < columnCount(); ++column) {
                SetClampedColumnWidth(column, columnWidth(column));
            }
        }
    }
    return QTableWidget::eventFilter(watched, event);
}

void TListView::OnSectionResized(int column, int, int newSize) {
    // While a divider is dragged the width may pass the limits; the release clamps it.
    if (!dragging_ && ClampWidth(column, newSize) != newSize) {
        // This raises the signal again, but a clamped width clamps to itself, so the second pass
        // changes nothing.
        SetClampedColumnWidth(column, newSize);
    }
}

// A font 15 pixels high gives rows of 19. The result depends on the font, so changeEvent calls
// this again when the font changes.
void TListView::FitRowHeight() {
    const int height = fontMetrics().height() + 4;  // text plus the grid line and a margin
    verticalHeader()->setMinimumSectionSize(height);
    verticalHeader()->setDefaultSectionSize(height);
}

void TListView::updateGeometries() {
    if (!isVisible()) {
        geometriesPending_ = true;
        return;
    }
    geometriesPending_ = false;
    QTableWidget::updateGeometries();
}

void TListView::showEvent(QShowEvent* event) {
    // Visible by now: laid out before the view's own show handling and its first paint.
    if (geometriesPending_) {
        updateGeometries();
    }
    QTableWidget::showEvent(event);
}
