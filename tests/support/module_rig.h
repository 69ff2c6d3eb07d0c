// The main window in this process, offscreen, with real lumbus-module programs (headless)
// in a module folder of its own; and the waits on the modules' events. The window's worker
// hands its frames to this thread, so every wait here keeps the window's events going.
#pragma once

#include <stdlib.h>

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Main_Form.h"
#include "ModuleProcess.h"
#include "backend.h"
#include "deadline.h"
#include "temp_folder.h"

namespace test_support {

// A private module folder, which the driver of this process looks in (and only there: a
// chip attached to the machine must not be listed, let alone opened), the modules in it
// and the window. The window goes first, closing what it holds open, then the modules.
class ModuleRig {
public:
    ModuleRig() {
        ::setenv("LUMBUS_MODULE_DIR", folder_.Path().c_str(), 1);
        d2xx::SetBackends({d2xx::MakeVirtualBackend()});
    }
    ~ModuleRig() {
        form_.reset();
        for (auto& module : modules_) {
            module->Stop();
        }
        d2xx::SetBackends({});
    }
    ModuleRig(const ModuleRig&) = delete;
    ModuleRig& operator=(const ModuleRig&) = delete;

    bool Ready() const { return !folder_.Path().empty(); }

    // Starts a headless module with these further arguments and waits until it is
    // attached; null when it does not attach.
    lumbus_module::ModuleProcess* AddModule(const std::string& serial,
                                            const std::vector<std::string>& arguments = {}) {
        auto module = std::make_unique<lumbus_module::ModuleProcess>();
        std::vector<std::string> words{"--serial", serial};
        words.insert(words.end(), arguments.begin(), arguments.end());
        if (!module->StartAttached(words, folder_.Path())) {
            return nullptr;
        }
        modules_.push_back(std::move(module));
        return modules_.back().get();
    }

    // Starts headless modules with these serials all at once, then waits until each is
    // attached; empty when one does not attach.
    std::vector<lumbus_module::ModuleProcess*> AddModules(const std::vector<std::string>& serials) {
        std::vector<lumbus_module::ModuleProcess*> started;
        for (const std::string& serial : serials) {
            auto module = std::make_unique<lumbus_module::ModuleProcess>();
            if (!module->Start({"--headless", "--serial", serial}, folder_.Path())) {
                return {};
            }
            modules_.push_back(std::move(module));
            started.push_back(modules_.back().get());
        }
        for (lumbus_module::ModuleProcess* module : started) {
            if (!module->Next("attached ")) {
                return {};
            }
        }
        return started;
    }

    // The window, shown and active (the keyboard reaches it) on the page it starts with.
    TMainForm& Form() {
        if (!form_) {
            form_ = std::make_unique<TMainForm>();
            form_->show();
            QApplication::setActiveWindow(form_.get());
            (void)QTest::qWaitForWindowActive(form_.get());
        }
        return *form_;
    }
    // Destroys the window as the program's exit does: its destroy handler runs.
    void DestroyForm() { form_.reset(); }

    // Shows the USB page (its first showing scans).
    TListView* UsbPage() {
        Form().PageControl->setCurrentWidget(Form().UsbTab);
        return Form().UsbListView;
    }

    // Ends the modules still running as a user would. Empty when each ended cleanly (its
    // sanitizers found nothing), else what each one that did not said.
    QString StopModules() {
        QString failures;
        for (auto& module : modules_) {
            if (!module->Running()) {
                continue;
            }
            const std::optional<int> code = module->Stop();
            if (code != 0) {
                failures += QStringLiteral("module %1 ended with %2: %3\n")
                                .arg(module->Pid())
                                .arg(code ? QString::number(*code) : QStringLiteral("no end"))
                                .arg(QString::fromStdString(module->ErrorOutput()));
            }
        }
        return failures;
    }

private:
    module_test::TempFolder folder_;
    std::vector<std::unique_ptr<lumbus_module::ModuleProcess>> modules_;
    std::unique_ptr<TMainForm> form_;
};

// The module's next event line that begins with `prefix`; nothing after the limit.
inline std::optional<std::string> NextEvent(lumbus_module::ModuleProcess& module,
                                            std::string_view prefix) {
    std::optional<std::string> line;
    (void)QTest::qWaitFor(
        [&] { return (line = module.Next(prefix, std::chrono::milliseconds{0})).has_value(); },
        kLimitMs);
    return line;
}

// The LED bytes a module receives from the moment this is made, each run of one value
// counted once (between pattern steps the worker sends the same byte again and again).
class LedRuns {
public:
    explicit LedRuns(lumbus_module::ModuleProcess& module) : module_(module) {}

    // Waits until the runs begin with `values`; whether they do.
    bool BeginWith(const std::vector<uint8_t>& values) {
        (void)QTest::qWaitFor([&] { return Read() >= values.size(); }, kLimitMs);
        return runs_.size() >= values.size() &&
               std::equal(values.begin(), values.end(), runs_.begin());
    }
    // Waits until `values` come one after the other among the runs; whether they did.
    bool Contain(const std::vector<uint8_t>& values) {
        return QTest::qWaitFor(
            [&] {
                Read();
                return std::search(runs_.begin(), runs_.end(), values.begin(), values.end()) !=
                       runs_.end();
            },
            kLimitMs);
    }

    // The runs so far in hex, for a failure message.
    QByteArray Text() const {
        QByteArray text;
        for (const uint8_t run : runs_) {
            text += QByteArray::number(run, 16).rightJustified(2, '0').toUpper() + ' ';
        }
        return text;
    }

private:
    // Takes in the events that came; the number of runs so far.
    size_t Read() {
        while (const std::optional<std::string> line =
                   module_.Next("led ", std::chrono::milliseconds{0})) {
            // "led HH T": HH is the byte in two hex digits.
            const auto value =
                static_cast<uint8_t>(std::strtoul(line->substr(4, 2).c_str(), nullptr, 16));
            if (runs_.empty() || runs_.back() != value) {
                runs_.push_back(value);
            }
        }
        return runs_.size();
    }

    lumbus_module::ModuleProcess& module_;
    std::vector<uint8_t> runs_;
};

// The row of the module list that shows this serial number, or -1.
inline int RowOfSerial(const TListView* view, const QString& serial) {
    for (int row = 0; row < view->rowCount(); ++row) {
        const QTableWidgetItem* cell = view->item(row, 3);
        if (cell != nullptr && cell->text() == serial) {
            return row;
        }
    }
    return -1;
}

}  // namespace test_support
