// Modules that come and go, as the window meets them: the window offscreen with a real
// lumbus-module (headless) in a module folder of its own, the module unplugged and plugged
// in again over and over. It measures
//   attach to row: from the plug command to the listing that shows the module's row (the
//     watch's settle, the listing and the rows);
//   return to the first LED byte: with the module open and cycling, from the plug command
//     to the module's receiving the all-lit frame of the reopened cycle;
//   beside them the bare scan: one RefreshUsbList with the module attached;
//   the CPU used idle with the USB page shown and the watch on (5 s).
// The figures come out as one JSON object on standard output (scripts/bench's table).
//
//   build/release/bench/e2e/hotplug_bench [--rounds N]
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "Main_Form.h"
#include "ModuleWatch.h"
#include "Session.h"
#include "list_clicks.h"
#include "module_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using test_support::DoubleClickRow;
using test_support::kLimitMs;
using test_support::ModuleRig;
using test_support::RowOfSerial;

const QString kSerial = QStringLiteral("BENCH-HOT");

// Null when no round gave a figure.
QJsonValue Median(std::vector<double> values) {
    if (values.empty()) {
        return QJsonValue::Null;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QJsonValue Max(const std::vector<double>& values) {
    return values.empty() ? QJsonValue(QJsonValue::Null)
                          : QJsonValue(*std::max_element(values.begin(), values.end()));
}

bool Fail(const char* what) {
    std::fprintf(stderr, "hotplug_bench: %s\n", what);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int rounds = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    ModuleRig rig;
    lumbus_module::ModuleProcess* module =
        rig.Ready() ? rig.AddModule(kSerial.toStdString()) : nullptr;
    if (module == nullptr) {
        Fail("no module");
        return 1;
    }
    TMainForm& form = rig.Form();
    TListView* list = rig.UsbPage();

    std::vector<double> scans;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        form.UsbScanBtnClick();
        scans.push_back(Ms(Clock::now() - start).count());
    }

    // Attach to row: the listing on the watch's notice runs in the session's slot, before
    // this one (connected later), so the row is there when this runs.
    std::vector<double> attach;
    Clock::time_point plugged;
    std::optional<Clock::time_point> listed;
    QObject::connect(form.Watch(), &TModuleWatch::Changed, &app, [&] {
        if (!listed && RowOfSerial(list, kSerial) >= 0) {
            listed = Clock::now();
        }
    });
    bool complete = true;
    for (int round = 0; round < rounds && complete; ++round) {
        complete = module->Send("unplug") && module->Next("detached") &&
                   QTest::qWaitFor([&] { return RowOfSerial(list, kSerial) < 0; }, kLimitMs);
        listed.reset();
        plugged = Clock::now();
        complete = complete && module->Send("plug") &&
                   QTest::qWaitFor([&] { return listed.has_value(); }, kLimitMs);
        if (complete) {
            attach.push_back(Ms(*listed - plugged).count());
        }
    }

    // Return to the first LED byte: the module's output is read on a thread of its own,
    // which notes when the all-lit frame came.
    std::vector<double> back;
    const int row = RowOfSerial(list, kSerial);
    complete = complete && row >= 0;
    if (complete) {
        DoubleClickRow(list, row);
        // The worker hands each frame to this thread: wait with the events going.
        complete = test_support::NextEvent(*module, "open") &&
                   test_support::NextEvent(*module, "led FF").has_value();
    }
    for (int round = 0; round < rounds && complete; ++round) {
        complete = module->Send("unplug") && test_support::NextEvent(*module, "detached") &&
                   QTest::qWaitFor([] { return Lumitf->GetHandle() == nullptr; }, kLimitMs);
        if (!complete) {
            break;
        }
        std::atomic<bool> seen{false};
        Clock::time_point lit;
        plugged = Clock::now();
        std::thread reader([&] {
            if (module->Next("attached") && module->Next("open") && module->Next("led FF")) {
                lit = Clock::now();
                seen = true;
            }
        });
        complete = module->Send("plug") && QTest::qWaitFor([&] { return seen.load(); }, kLimitMs);
        reader.join();
        if (complete) {
            back.push_back(Ms(lit - plugged).count());
        }
    }
    if (!complete) {
        Fail("a round did not finish; the figures are of the rounds before it");
    }

    // Idle with the USB page shown and the watch on: the module closed, nothing coming or
    // going; this process's CPU time over a few seconds of its event loop.
    double idle = -1;
    if (complete) {
        rig.UsbPage();
        DoubleClickRow(list, list->rowCount() - 1);  // a blank row: nothing followed
        Lumitf->Close();
        const auto cpuBefore = std::clock();
        const auto wallBefore = Clock::now();
        QTest::qWait(5000);
        idle = 100.0 * (static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC) /
               std::chrono::duration<double>(Clock::now() - wallBefore).count();
    }

    QJsonObject figures{
        {"hotplug_rounds", rounds},
        {"hotplug_complete", complete},
        {"bare_scan_median_ms", Median(scans)},
        {"attach_row_median_ms", Median(attach)},
        {"attach_row_max_ms", Max(attach)},
        {"return_led_median_ms", Median(back)},
        {"return_led_max_ms", Max(back)},
        {"folder_settle_ms", static_cast<double>(TModuleWatch::kFolderSettle.count())},
        {"cpu_idle_usb_page_pct", idle < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(idle)},
    };
    std::fputs(QJsonDocument(figures).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputs("\n", stdout);
    rig.DestroyForm();
    return complete ? 0 : 1;
}
