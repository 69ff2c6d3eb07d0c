#include "Application.h"

#include <QMessageBox>
#include <QWidget>
#include <exception>

namespace {

// Shows what the current exception says; called inside a catch block only.
void ShowCurrentException() {
    QString message;
    try {
        throw;
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        // Not one of ours to read: the box has the title and no text.
    }
    TApplication::ShowException(message);
}

}  // namespace

QString ExceptionText(const QString& message) {
    // UTF-16 code units: any non-ASCII character, surrogates included, sorts after ".".
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) {
        return message + QLatin1Char('.');
    }
    return message;
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QString::fromUtf8(kApplicationTitle));
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        if (QWidget* grabber = QWidget::mouseGrabber()) {
            grabber->releaseMouse();
        }
        ShowCurrentException();
    }
    return false;
}

void TApplication::Guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        ShowCurrentException();
    }
}

void TApplication::ShowException(const QString& message) {
    QMessageBox::critical(nullptr, QString::fromUtf8(kApplicationTitle), ExceptionText(message),
                          QMessageBox::Ok);
}

void TApplication::EndLikeTheCloseBox(QWidget* window) {
    if (window != nullptr) {
        window->close();
    }
    quit();
}
