// TApplication: Qt's application object with the program's title, the exception box in
// which an exception that escapes the start-up or an event handler is shown, and the
// program's end on the ending signals.
#pragma once

#include <QApplication>
#include <QString>
#include <functional>

// The task-bar entry and the caption of the program's message boxes (the exception box and
// TLumitf::ShowErr's box); never part of the main window's caption.
inline constexpr char kApplicationTitle[] = "Lumbus Demo";

// An exception's message as the box shows it: a full stop is appended to a non-empty
// message whose last character sorts after "." (a letter, a digit, a non-ASCII character);
// one ending in ".", "!", ")" or a space is left as it is.
QString ExceptionText(const QString& message);

class TApplication : public QApplication {
public:
    // Gives the application its title as its name, which applicationDisplayName() also
    // gives while no display name is set. A display name is never set: Qt's X11 windows
    // would append it to every window title, the main window's caption included.
    TApplication(int& argc, char** argv);

    // Delivers the event; an exception that a handler lets escape is shown in the
    // exception box (after any mouse capture is let go), and the loop goes on.
    bool notify(QObject* receiver, QEvent* event) override;

    // Runs `body`; an exception escaping it is shown in the exception box. Anything thrown
    // that is not a std::exception is shown with an empty message.
    static void Guarded(const std::function<void()>& body);

    // The exception box: modal, the title as caption, a stop icon, one OK button; returns
    // when the user has closed it.
    static void ShowException(const QString& message);

    // What SIGINT and SIGTERM do to the program: close `window` as its close box does, and
    // end the event loop also when another window (a message box) is still open, leaving
    // its nested loop too. As the program then exits, the window's destroy handler ends
    // the worker and then closes the module; the exit code is 0.
    static void EndLikeTheCloseBox(QWidget* window);
};
