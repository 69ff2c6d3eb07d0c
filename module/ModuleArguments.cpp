#include "ModuleArguments.h"

#include <QCommandLineParser>
#include <QStringList>
#include <chrono>
#include <cstdio>

#include "Headless.h"

namespace lumbus_module {

namespace {

// Latencies above this are refused: a module that slow is a hung one (see `hang`).
constexpr std::chrono::microseconds kMaxLatency = std::chrono::seconds(10);

}  // namespace

Arguments ParseArguments(int argc, char** argv) {
    QStringList words;
    for (int i = 0; i < argc; ++i) {
        words << QString::fromLocal8Bit(argv[i]);
    }
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A virtual Lumbus module: eight LEDs and eight push switches that the "
                       "driver layer lists and opens like the USB module. It answers every "
                       "LED byte with one switch byte.\n\n"
                       "Headless commands (standard input, one a line): press N [N...], "
                       "release N [N...] (N = 0..7), switches HH, late MS (the answer to the "
                       "next LED byte MS ms late, 1..10000), hang, answer, unplug, plug, quit.\n"
                       "Events (standard output, one a line): attached SERIAL, open, close, "
                       "reset, purge, led HH T (T in ms since start), late HH (the late answer "
                       "to LED byte HH has gone out), detached, error WHAT.\n"
                       "The module folder is $LUMBUS_MODULE_DIR, else "
                       "$XDG_RUNTIME_DIR/lumbus-modules, else /tmp/lumbus-modules-<uid>."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("No window: commands on standard input, events on standard output. "
                       "Without it the module shows its window, which the program "
                       "lumbus-module-window of the Lumbus Demo desktop package draws."));
    const QCommandLineOption serial(
        QStringLiteral("serial"),
        QStringLiteral("The serial number the driver reports, at most 15 characters "
                       "(default %1).")
            .arg(QString::fromLatin1(lumbus_module::kDefaultSerial)),
        QStringLiteral("TEXT"), QString::fromLatin1(lumbus_module::kDefaultSerial));
    const QCommandLineOption description(
        QStringLiteral("description"),
        QStringLiteral("The description the driver reports, at most 63 characters "
                       "(default \"%1\").")
            .arg(QString::fromLatin1(lumbus_module::kDefaultDescription)),
        QStringLiteral("TEXT"), QString::fromLatin1(lumbus_module::kDefaultDescription));
    const QCommandLineOption latency(
        QStringLiteral("latency-us"),
        QStringLiteral("Microseconds from an LED byte to its switch byte, 0 to 10000000 "
                       "(default %1; 0 answers at once).")
            .arg(lumbus_module::kDefaultLatency.count()),
        QStringLiteral("N"), QString::number(lumbus_module::kDefaultLatency.count()));
    parser.addOptions({help, headless, serial, description, latency});

    Arguments result;
    // Without an application object the parser cannot name the program; its first line
    // is the usage line, written out here instead.
    const QString parserHelp = parser.helpText();
    result.helpText = QStringLiteral(
                          "Usage: lumbus-module [--headless] [--serial TEXT] "
                          "[--description TEXT] [--latency-us N]") +
                      parserHelp.mid(parserHelp.indexOf(QLatin1Char('\n')));
    if (!parser.parse(words)) {
        result.error = parser.errorText();
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.error =
            QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments()[0]);
        return result;
    }
    result.help = parser.isSet(help);
    result.headless = parser.isSet(headless);
    result.options.serial = parser.value(serial).toStdString();
    result.options.description = parser.value(description).toStdString();
    bool number = false;
    const qlonglong us = parser.value(latency).toLongLong(&number);
    if (!number || us < 0 || us > kMaxLatency.count()) {
        result.error = QStringLiteral("--latency-us takes a number of microseconds from 0 to %1")
                           .arg(kMaxLatency.count());
        return result;
    }
    result.options.latency = std::chrono::microseconds(us);
    const std::string bad = lumbus_module::CheckOptions(result.options);
    if (!bad.empty()) {
        result.error = QString::fromStdString(bad);
    }
    return result;
}

std::optional<int> StartModuleProgram(int argc, char** argv, Arguments* arguments, int signalFd) {
    *arguments = ParseArguments(argc, argv);
    if (arguments->help) {
        std::fputs(arguments->helpText.toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (!arguments->error.isEmpty()) {
        std::fprintf(stderr, "lumbus-module: %s\nTry lumbus-module --help.\n",
                     arguments->error.toLocal8Bit().constData());
        return 2;
    }
    if (arguments->headless) {
        return RunHeadless(arguments->options, signalFd);
    }
    return std::nullopt;
}

}  // namespace lumbus_module
