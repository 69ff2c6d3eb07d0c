// lumbus-module-window: lumbus-module with its window. lumbus-module becomes this program
// (with the same command line) when it is started without --headless; it takes the same
// options, and runs headless too when asked.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Headless.h"
#include "LineOutput.h"
#include "ModuleArguments.h"
#include "ModuleCore.h"
#include "ModuleTrace.h"
#include "ModuleWindow.h"
#include "Translation.h"
#include "ending_signals.h"

namespace {

using lumbus_module::Arguments;
using lumbus_module::ModuleEvent;

// The events that the module's I/O thread hands to the window and the UI thread has not
// shown yet, under their mutex. The queued call that has the UI thread show them carries
// no data, so the mutex alone orders what goes across (Qt's event queue does too, under a
// lock of Qt's own that ThreadSanitizer does not see).
struct WindowEvents {
    std::mutex mutex;
    std::vector<ModuleEvent> pending;
    lumbus_module::ModuleWindow* window = nullptr;  // set before the I/O thread starts
};

WindowEvents& Pending() {
    static WindowEvents events;
    return events;
}

// On the UI thread: shows the events handed over so far, in their order.
void ShowPending() {
    WindowEvents& events = Pending();
    std::vector<ModuleEvent> shown;
    {
        std::lock_guard lock(events.mutex);
        shown.swap(events.pending);
    }
    for (const ModuleEvent& event : shown) {
        events.window->ShowEvent(event);
    }
}

// On the I/O thread: one queued call for the events that pile up until the UI thread takes
// them.
void HandToWindow(ModuleEvent event) {
    WindowEvents& events = Pending();
    bool first = false;
    {
        std::lock_guard lock(events.mutex);
        first = events.pending.empty();
        events.pending.push_back(std::move(event));
    }
    if (first) {
        QMetaObject::invokeMethod(
            events.window, [] { ShowPending(); }, Qt::QueuedConnection);
    }
}

int RunWindow(int argc, char** argv, const Arguments& arguments,
              lumbus_posix::EndingSignals& ending) {
    const lumbus_module::ModuleOptions& options = arguments.options;
    QApplication app(argc, argv);
    lumbus_translation::InstallTranslation(&app);  // before the window takes its texts
    const QString serial = QString::fromStdString(options.serial);
    lumbus_module::ModuleWindow window(serial, QString::fromStdString(options.description));
    Pending().window = &window;
    // Events come on the module's I/O thread; the window shows them on the UI thread. They
    // are written and traced as in headless mode, and never wait for the output either.
    lumbus_module::LineOutput output(STDOUT_FILENO);
    lumbus_module::ModuleTrace trace(arguments.trace, options.serial);
    lumbus_module::ModuleCore core(
        options, [print = lumbus_module::OutputEvents(arguments.events, output, trace)](
                     const ModuleEvent& event) {
            print(event);
            if (event.kind == ModuleEvent::Kind::Answer) {
                return;  // nothing the window shows
            }
            ModuleEvent shown = event;
            shown.leds.clear();  // the window shows the last LED byte alone
            HandToWindow(std::move(shown));
        });
    QObject::connect(&window, &lumbus_module::ModuleWindow::SwitchPressed,
                     [&core](int n) { core.Press(static_cast<uint8_t>(1u << n)); });
    QObject::connect(&window, &lumbus_module::ModuleWindow::SwitchReleased,
                     [&core](int n) { core.Release(static_cast<uint8_t>(1u << n)); });

    std::string error;
    if (!core.Start(&error)) {
        std::fprintf(stderr, "lumbus-module: %s\n", error.c_str());
        QMessageBox::critical(nullptr, QStringLiteral("lumbus-module"),
                              QString::fromStdString(error));
        return 1;
    }
    // SIGINT and SIGTERM close the window like its close box: the module detaches.
    ending.Watch([&window] { window.close(); });
    window.show();
    const int result = app.exec();
    core.Stop();
    output.Finish(lumbus_module::kLastLines);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    lumbus_posix::EndingSignals ending("lumbus-module");
    lumbus_module::Arguments arguments;
    if (const std::optional<int> ended =
            lumbus_module::StartModuleProgram(argc, argv, &arguments, ending.Fd())) {
        return *ended;
    }
    return RunWindow(argc, argv, arguments, ending);
}
