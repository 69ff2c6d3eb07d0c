/*
 * Blocks in the box's own event loop, so timers and queued events still run meanwhile.
 */
#include "ErrBox.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QString>

void ShowErrBox(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(),
                    QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
}
