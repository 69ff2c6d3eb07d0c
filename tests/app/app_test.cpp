// The application shell under its own application object: the title (in the message
// boxes, never in the main window's caption), the exception box with its full-stop rule
// (for start-up and for handlers while the loop runs), and the version block that the
// build puts into the program. The caption as an X server receives it is in
// window_system_title_test.
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <stdexcept>

#include "Application.h"
#include "FileVersion.h"
#include "Lumbus_itf.h"
#include "Main_Form.h"

namespace {

// What the exception box showed.
struct Shown {
    int boxes = 0;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    qsizetype buttons = 0;
};

// Waits, inside the box's own loop, for the modal box, notes it and presses its OK.
void CloseNextBox(Shown* shown) {
    QTimer::singleShot(0, [shown] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            CloseNextBox(shown);
            return;
        }
        ++shown->boxes;
        shown->title = box->windowTitle();
        shown->text = box->text();
        shown->icon = box->icon();
        shown->buttons = box->buttons().size();
        box->button(QMessageBox::Ok)->click();
    });
}

enum class Throw { Std, Other };

// Throws from its event handler when sent a User event; notes the other ones.
class Thrower : public QObject {
public:
    Throw what = Throw::Std;
    QByteArray message;
    int later = 0;

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) {
            if (what == Throw::Std) {
                throw std::runtime_error(message.toStdString());
            }
            throw 42;
        }
        if (e->type() == QEvent::Type(QEvent::User + 1)) {
            ++later;
            return true;
        }
        return QObject::event(e);
    }
};

}  // namespace

class AppTest : public QObject {
    Q_OBJECT

private slots:
    void title();
    void showErrBoxCarriesTheTitle();
    void exceptionText_data();
    void exceptionText();
    void handlerException_data();
    void handlerException();
    void handlerExceptionReleasesTheMouse();
    void startupException();
    void programVersion();
};

void AppTest::title() {
    QCOMPARE(QApplication::applicationDisplayName(), QStringLiteral("Lumbus Demo"));
    QCOMPARE(QApplication::applicationName(), QStringLiteral("Lumbus Demo"));
    TMainForm form;
    QCOMPARE(form.windowTitle(), QStringLiteral("app_test"));  // this executable's name alone
}

void AppTest::showErrBoxCarriesTheTitle() {
    // The window gives its interface the box: a plain one, with the title and one button.
    TMainForm form;
    QVERIFY(Lumitf != nullptr);
    Shown shown;
    CloseNextBox(&shown);
    Lumitf->ShowErr("TLumitf::Open()\nErr2 : Device Not Found");
    QCOMPARE(shown.boxes, 1);
    QCOMPARE(shown.title, QStringLiteral("Lumbus Demo"));
    QCOMPARE(shown.text, QStringLiteral("TLumitf::Open()\nErr2 : Device Not Found"));
    QCOMPARE(shown.icon, QMessageBox::NoIcon);
    QCOMPARE(shown.buttons, qsizetype{1});
}

void AppTest::exceptionText_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");

    QTest::newRow("letter") << "Access violation"
                            << "Access violation.";
    QTest::newRow("digit") << "Error 5"
                           << "Error 5.";
    QTest::newRow("Japanese") << "範囲外"
                              << "範囲外.";
    QTest::newRow("outside the BMP") << "😀"
                                     << "😀.";
    QTest::newRow("slash sorts after") << "a/"
                                       << "a/.";
    QTest::newRow("question mark sorts after") << "why?"
                                               << "why?.";
    QTest::newRow("full stop") << "Done."
                               << "Done.";
    QTest::newRow("exclamation") << "Stop!"
                                 << "Stop!";
    QTest::newRow("parenthesis") << "(x)"
                                 << "(x)";
    QTest::newRow("space") << "x "
                           << "x ";
    QTest::newRow("hyphen") << "x-"
                            << "x-";
    QTest::newRow("comma") << "x,"
                           << "x,";
    QTest::newRow("empty") << ""
                           << "";
}

void AppTest::exceptionText() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(ExceptionText(message), shown);
}

void AppTest::handlerException_data() {
    QTest::addColumn<Throw>("what");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("text");

    QTest::newRow("std::exception")
        << Throw::Std << QByteArray("Access violation") << "Access violation.";
    QTest::newRow("Japanese message") << Throw::Std << QByteArray("範囲外") << "範囲外.";
    QTest::newRow("ends with a full stop") << Throw::Std << QByteArray("Bad.") << "Bad.";
    QTest::newRow("not a std::exception") << Throw::Other << QByteArray() << "";
}

void AppTest::handlerException() {
    QFETCH(Throw, what);
    QFETCH(QByteArray, message);
    QFETCH(QString, text);

    Thrower thrower;
    thrower.what = what;
    thrower.message = message;
    Shown shown;
    CloseNextBox(&shown);
    // Through the event loop: the handler throws, the box shows, the next event is served.
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::Type(QEvent::User + 1)));
    QTRY_COMPARE(thrower.later, 1);

    QCOMPARE(shown.boxes, 1);
    QCOMPARE(shown.title, QStringLiteral("Lumbus Demo"));
    QCOMPARE(shown.text, text);
    QCOMPARE(shown.icon, QMessageBox::Critical);
    QCOMPARE(shown.buttons, 1);
}

void AppTest::handlerExceptionReleasesTheMouse() {
    QWidget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.grabMouse();
    QCOMPARE(QWidget::mouseGrabber(), &window);

    Thrower thrower;
    Shown shown;
    CloseNextBox(&shown);
    QEvent event(QEvent::User);
    QCoreApplication::sendEvent(&thrower, &event);

    QCOMPARE(shown.boxes, 1);
    QCOMPARE(QWidget::mouseGrabber(), nullptr);
}

void AppTest::startupException() {
    Shown shown;
    CloseNextBox(&shown);
    bool after = false;
    TApplication::Guarded([&after] {
        throw std::runtime_error("TMainForm");
        after = true;
    });
    QVERIFY(!after);
    QCOMPARE(shown.boxes, 1);
    QCOMPARE(shown.text, QStringLiteral("TMainForm."));
    QCOMPARE(shown.title, QStringLiteral("Lumbus Demo"));

    bool ran = false;
    TApplication::Guarded([&ran] { ran = true; });  // nothing thrown: no box
    QVERIFY(ran);
    QCOMPARE(shown.boxes, 1);
}

void AppTest::programVersion() {
    // The program's file, and this executable, which carries the same block.
    for (const char* path : {LUMBUS_DEMO_PATH, "/proc/self/exe"}) {
        TFixedFileInfo info;
        QVERIFY2(ReadFixedFileInfo(path, &info), path);
        QCOMPARE(info.dwStrucVersion, kFixedFileInfoStrucVersion);
        QCOMPARE(FileVersionText(info), QStringLiteral("Ver0.00 r0 b2"));
    }
    // And the window shows it.
    TMainForm form;
    QCOMPARE(form.StatusPanel3->text(), QStringLiteral("Ver0.00 r0 b2"));
}

int main(int argc, char** argv) {
    TApplication app(argc, argv);
    AppTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "app_test.moc"
