// The window of lumbus-module: the module's eight LEDs, lit as the last LED byte says,
// and its eight push switches, held while the mouse holds them or while keys 0..7 are
// down. LED 7 and SW7 are at the left, as on the real board.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <array>
#include <mutex>
#include <vector>

#include "ModuleCore.h"

namespace lumbus_module {

class LedIndicator;

class ModuleWindow : public QWidget {
    Q_OBJECT

public:
    ModuleWindow(const QString& serial, const QString& description, QWidget* parent = nullptr);

    // Shows what the module did; called on the UI thread.
    void ShowEvent(const ModuleEvent& event);
    // Has the UI thread show it, from any thread: the events are shown in the order they
    // were posted. They wait in a queue of the window's own, under its own lock; the queued
    // call that wakes the UI thread carries no data. (Qt's event queue would order a call's
    // data too, but ThreadSanitizer does not see that order: Qt is not built with it.)
    void PostEvent(ModuleEvent event);

    bool LedLit(int n) const;
    QPushButton* SwitchButton(int n) const { return switches_[static_cast<std::size_t>(n)]; }
    QString StatusText() const { return status_->text(); }

signals:
    void SwitchPressed(int n);
    void SwitchReleased(int n);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    Q_INVOKABLE void ShowPosted();  // UI thread: the events posted so far

    std::mutex postedMutex_;
    std::vector<ModuleEvent> posted_;         // guarded by postedMutex_
    std::array<LedIndicator*, 8> leds_{};     // index = bit number
    std::array<QPushButton*, 8> switches_{};  // index = switch number
    QLabel* status_ = nullptr;
};

}  // namespace lumbus_module
