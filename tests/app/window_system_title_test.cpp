// The caption as the window system receives it: the program runs on a private X server
// (Xvfb) of this test, and its main window's _NET_WM_NAME is read through xcb. Qt's X11
// windows append the application's display name to their titles where one is set, so the
// title there, and not only windowTitle(), must be the executable's name alone. With its
// window up, the program ends with exit code 0 on the close box, on SIGTERM and on SIGINT,
// and the signals close a module that it has open.
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <optional>

#include "ModuleProcess.h"

namespace {

constexpr int kLimitMs = 20000;  // generous bound on every wait

// What is left of a deadline, in milliseconds.
int Remaining(const QDeadlineTimer& deadline) {
    return static_cast<int>(deadline.remainingTime());
}

// Xvfb on a display that it picks itself; it writes the number once it takes connections.
// It does not reset when a client (xdotool) leaves, which would refuse the next for a while.
class XServer {
public:
    ~XServer() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(kLimitMs)) {
                process_.kill();
                process_.waitForFinished(kLimitMs);
            }
        }
    }

    // The display name (":N"), or nothing with what the server said.
    std::optional<QString> Start(QString* failure) {
        process_.start(
            QStringLiteral("Xvfb"),
            {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
             QStringLiteral("0"), QStringLiteral("800x600x24"), QStringLiteral("-nolisten"),
             QStringLiteral("tcp"), QStringLiteral("-noreset")});
        QByteArray number;
        const QDeadlineTimer deadline(kLimitMs);
        while (!number.contains('\n') && process_.waitForReadyRead(Remaining(deadline))) {
            number += process_.readAllStandardOutput();
        }
        if (!number.contains('\n')) {
            *failure = QStringLiteral("Xvfb did not start: %1 %2")
                           .arg(process_.errorString(),
                                QString::fromLocal8Bit(process_.readAllStandardError()));
            return std::nullopt;
        }
        return QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    }

private:
    QProcess process_;
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// A client of the X server that watches the windows that clients map on the root window.
class XWatch {
public:
    explicit XWatch(const QString& display)
        : connection_(xcb_connect(display.toLocal8Bit().constData(), nullptr)) {}
    ~XWatch() { xcb_disconnect(connection_); }
    XWatch(const XWatch&) = delete;
    XWatch& operator=(const XWatch&) = delete;

    // Connects and starts watching: what is mapped from now on is seen.
    bool Ready() {
        if (xcb_connection_has_error(connection_) != 0) {
            return false;
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        Reply<xcb_generic_error_t> error(xcb_request_check(
            connection_,
            xcb_change_window_attributes_checked(connection_, root_, XCB_CW_EVENT_MASK, &events)));
        netWmName_ = Atom("_NET_WM_NAME");
        utf8_ = Atom("UTF8_STRING");
        protocols_ = Atom("WM_PROTOCOLS");
        deleteWindow_ = Atom("WM_DELETE_WINDOW");
        return error == nullptr && netWmName_ != XCB_NONE && utf8_ != XCB_NONE;
    }

    // The next top-level window that a client maps, or XCB_NONE when none is mapped in time.
    xcb_window_t NextMapped(const QDeadlineTimer& deadline) {
        while (Reply<xcb_generic_event_t> event = NextEvent(deadline)) {
            if ((event->response_type & 0x7F) != XCB_MAP_NOTIFY) {
                continue;
            }
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
            if (map->event == root_ && map->override_redirect == 0) {
                return map->window;
            }
        }
        return XCB_NONE;
    }

    // The window's _NET_WM_NAME once it has one; nothing when it gets none in time.
    std::optional<QString> NetWmName(xcb_window_t window, const QDeadlineTimer& deadline) {
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &events);
        for (;;) {
            // Read after asking for its changes, so a change in between is not missed.
            if (std::optional<QString> name = Utf8Property(window, netWmName_)) {
                return name;
            }
            Reply<xcb_generic_event_t> event;
            do {
                event = NextEvent(deadline);
                if (!event) {
                    return std::nullopt;
                }
            } while ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY ||
                     reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->atom !=
                         netWmName_);
        }
    }

    // Asks the window to close, as a window manager's close box does.
    void Close(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = protocols_;
        message.data.data32[0] = deleteWindow_;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(connection_);
    }

private:
    xcb_atom_t Atom(const char* name) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<uint16_t>(qstrlen(name)), name), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    std::optional<QString> Utf8Property(xcb_window_t window, xcb_atom_t property) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, property, utf8_, 0, 4096),
            nullptr));
        if (!reply || reply->type != utf8_ || reply->format != 8) {
            return std::nullopt;
        }
        return QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                 xcb_get_property_value_length(reply.get()));
    }

    // The next event, waiting for the server no longer than the deadline.
    Reply<xcb_generic_event_t> NextEvent(const QDeadlineTimer& deadline) {
        for (;;) {
            if (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                return Reply<xcb_generic_event_t>(event);
            }
            if (xcb_connection_has_error(connection_) != 0 || deadline.hasExpired()) {
                return nullptr;
            }
            pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&readable, 1, Remaining(deadline));
        }
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t netWmName_ = XCB_NONE;
    xcb_atom_t utf8_ = XCB_NONE;
    xcb_atom_t protocols_ = XCB_NONE;
    xcb_atom_t deleteWindow_ = XCB_NONE;
};

// The program on that server alone, through Qt's X11 back end, whatever this process was
// given; `modules` is the module folder of its own, so that it lists no module from
// elsewhere, and `runtime` stands in for a missing XDG_RUNTIME_DIR.
QProcessEnvironment DemoEnvironment(const QString& display, const QString& modules,
                                    const QString& runtime) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("LUMBUS_MODULE_DIR"), modules);
    if (!environment.contains(QStringLiteral("XDG_RUNTIME_DIR"))) {
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    }
    // Built with AddressSanitizer it reads the leak suppressions of this test's environment
    // (tests/support/lsan.supp): what libdbus keeps at the end.
    return environment;
}

}  // namespace

class WindowSystemTitleTest : public QObject {
    Q_OBJECT

private slots:
    void caption_data();
    void caption();
    void endsWithAModuleOpen_data();
    void endsWithAModuleOpen();
};

void WindowSystemTitleTest::caption_data() {
    QTest::addColumn<QString>("name");  // the executable's file name; empty: as built
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("ending");  // the signal that ends it, 0: the close box

    QTest::newRow("the program") << QString() << "lumbus-demo" << 0;
    QTest::newRow("a copy named my.demo.exe") << "my.demo.exe"
                                              << "my.demo" << 0;
    // A desktop's logout and a terminal's Ctrl+C end it as the close box does.
    QTest::newRow("the program, SIGTERM") << QString() << "lumbus-demo" << int{SIGTERM};
    QTest::newRow("the program, SIGINT") << QString() << "lumbus-demo" << int{SIGINT};
}

void WindowSystemTitleTest::caption() {
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(int, ending);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QString program = QStringLiteral(LUMBUS_DEMO_PATH);
    if (!name.isEmpty()) {
        const QString copy = folder.filePath(name);
        // A hard link where the build and the folder share a file system, else a copy.
        if (::link(QFile::encodeName(program).constData(), QFile::encodeName(copy).constData()) !=
            0) {
            QVERIFY(QFile::copy(program, copy));
        }
        program = copy;
    }

    XServer server;
    QString failure;
    const std::optional<QString> display = server.Start(&failure);
    QVERIFY2(display.has_value(), qPrintable(failure));
    XWatch watch(*display);
    QVERIFY2(watch.Ready(), qPrintable(*display));

    const QProcessEnvironment environment =
        DemoEnvironment(*display, folder.filePath(QStringLiteral("m")), folder.path());
    QProcess demo;
    demo.setProcessEnvironment(environment);
    demo.start(program, {});
    QVERIFY2(demo.waitForStarted(kLimitMs), qPrintable(demo.errorString()));

    const QDeadlineTimer deadline(kLimitMs);
    const xcb_window_t window = watch.NextMapped(deadline);
    QVERIFY2(window != XCB_NONE, demo.readAllStandardError().constData());
    const std::optional<QString> title = watch.NetWmName(window, deadline);
    QVERIFY2(title.has_value(), "the window has no _NET_WM_NAME");
    QCOMPARE(*title, caption);

    // The close box ends the program as "終了" does; so do the ending signals.
    if (ending == 0) {
        watch.Close(window);
    } else {
        QCOMPARE(::kill(static_cast<pid_t>(demo.processId()), ending), 0);
    }
    QVERIFY2(demo.waitForFinished(kLimitMs), "the program did not end");
    QCOMPARE(demo.exitStatus(), QProcess::NormalExit);
    QVERIFY2(demo.exitCode() == 0, demo.readAllStandardError().constData());
}

void WindowSystemTitleTest::endsWithAModuleOpen_data() {
    QTest::addColumn<int>("ending");
    QTest::newRow("SIGTERM") << int{SIGTERM};
    QTest::newRow("SIGINT") << int{SIGINT};
}

// The program with a module opened as a user opens it by keyboard (the keys come from the X
// server's test extension, through xdotool): the ending signal closes the module, and the
// program exits with 0.
void WindowSystemTitleTest::endsWithAModuleOpen() {
    QFETCH(int, ending);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString modules = folder.filePath(QStringLiteral("m"));
    lumbus_module::ModuleProcess module;
    QVERIFY2(module.StartAttached({"--serial", "SIGNAL-1"}, modules.toStdString()),
             module.ErrorOutput().c_str());

    XServer server;
    QString failure;
    const std::optional<QString> display = server.Start(&failure);
    QVERIFY2(display.has_value(), qPrintable(failure));
    XWatch watch(*display);
    QVERIFY2(watch.Ready(), qPrintable(*display));
    QProcess demo;
    demo.setProcessEnvironment(DemoEnvironment(*display, modules, folder.path()));
    demo.start(QStringLiteral(LUMBUS_DEMO_PATH), {});
    QVERIFY2(demo.waitForStarted(kLimitMs), qPrintable(demo.errorString()));
    const QDeadlineTimer deadline(kLimitMs);
    const xcb_window_t window = watch.NextMapped(deadline);
    QVERIFY2(window != XCB_NONE, demo.readAllStandardError().constData());

    // The window takes the keyboard (the focus on "終了"); Tab to the tabs, Right to the
    // USB page (its first showing scans), Tab past "USBスキャン" to the list, which puts
    // the focus on its first row, the module's; Enter opens it.
    QProcess keys;
    QProcessEnvironment keysEnvironment = QProcessEnvironment::systemEnvironment();
    keysEnvironment.insert(QStringLiteral("DISPLAY"), *display);
    keys.setProcessEnvironment(keysEnvironment);
    keys.start(QStringLiteral("xdotool"),
               {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window),
                QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("Right"),
                QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Return")});
    QVERIFY2(keys.waitForFinished(kLimitMs) && keys.exitCode() == 0,
             keys.readAllStandardError().constData());
    QVERIFY2(module.Next("open").has_value(), demo.readAllStandardError().constData());
    QVERIFY(module.Next("led ").has_value());  // the cycle runs

    QCOMPARE(::kill(static_cast<pid_t>(demo.processId()), ending), 0);
    QVERIFY2(demo.waitForFinished(kLimitMs), "the program did not end");
    QCOMPARE(demo.exitStatus(), QProcess::NormalExit);
    QVERIFY2(demo.exitCode() == 0, demo.readAllStandardError().constData());
    QVERIFY2(module.Next("close").has_value(), "the module was not closed");
    QCOMPARE(module.Stop(), std::optional<int>(0));
}

QTEST_GUILESS_MAIN(WindowSystemTitleTest)
#include "window_system_title_test.moc"
