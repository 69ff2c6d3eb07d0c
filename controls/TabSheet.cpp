/*
 * Emits shown on show events, except spontaneous ones from the window system.
 */
#include "TabSheet.h"

#include <QShowEvent>

TTabSheet::TTabSheet(QWidget* parent) : QWidget(parent) {}

void TTabSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) {
        emit shown();
    }
}
