// lumbus-module-window: lumbus-module with its window. lumbus-module becomes this program
// (with the same command line) when it is started without --headless; it takes the same
// options, and runs headless too when asked.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <optional>
#include <utility>

#include "Headless.h"
#include "LineOutput.h"
#include "ModuleArguments.h"
#include "ModuleCore.h"
#include "ModuleTrace.h"
#include "ModuleWindow.h"
#include "Translation.h"
#include "Wires.h"
#include "ending_signals.h"

namespace {

using lumbus_module::Arguments;
using lumbus_module::ModuleEvent;

int RunWindow(int argc, char** argv, const Arguments& arguments,
              lumbus_posix::EndingSignals& ending) {
    const lumbus_module::ModuleOptions& options = arguments.options;
    QApplication app(argc, argv);
    lumbus_translation::InstallTranslation(&app);  // before the window takes its texts
    const QString serial = QString::fromStdString(options.serial);
    lumbus_module::ModuleWindow window(serial, QString::fromStdString(options.description));
    // Events come on the module's I/O thread; the window shows them on the UI thread. They
    // are written and traced as in headless mode, and never wait for the output either.
    lumbus_module::LineOutput output(STDOUT_FILENO);
    lumbus_module::ModuleTrace trace(arguments.trace, options.serial);
    lumbus_module::ModuleCore core(
        options, [&window, print = lumbus_module::OutputEvents(arguments.events, output, trace)](
                     const ModuleEvent& event) {
            print(event);
            if (event.kind == ModuleEvent::Kind::Answer) {
                return;  // nothing the window shows
            }
            // What the window shows, without the frame's LED bytes: it shows the last alone.
            ModuleEvent shown;
            shown.kind = event.kind;
            shown.led = event.led;
            shown.text = event.text;
            window.PostEvent(std::move(shown));
        });
    QObject::connect(&window, &lumbus_module::ModuleWindow::SwitchPressed,
                     [&core](int n) { core.Press(static_cast<uint8_t>(1u << n)); });
    QObject::connect(&window, &lumbus_module::ModuleWindow::SwitchReleased,
                     [&core](int n) { core.Release(static_cast<uint8_t>(1u << n)); });

    std::string error;
    std::vector<std::unique_ptr<lumbus_usbwire::Wire>> wires =
        lumbus_module::StartWires(arguments.wires, core, output, &error);
    if (!error.empty() || !core.Start(&error)) {
        std::fprintf(stderr, "lumbus-module: %s\n", error.c_str());
        QMessageBox::critical(nullptr, QStringLiteral("lumbus-module"),
                              QString::fromStdString(error));
        return 1;
    }
    lumbus_module::AnnounceWires(wires, output);
    // SIGINT and SIGTERM close the window like its close box: the module detaches.
    ending.Watch([&window] { window.close(); });
    window.show();
    const int result = app.exec();
    for (const auto& wire : wires) {
        wire->Stop();
    }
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
