// TModuleWatch: tells its owner that the set of attached modules may have changed, so that
// the owner lists them again. Virtual modules through the kernel's file notices on the
// module folder (inotify), real chips through the kernel's USB device events (libudev's
// monitor). Both descriptors wait in the event loop of the thread that owns the watch: no
// polling, nothing ticks while nothing happens.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <string>

#include "unique_fd.h"

class QSocketNotifier;
struct udev;
struct udev_device;
struct udev_monitor;

class TModuleWatch : public QObject {
    Q_OBJECT

public:
    // How long a burst of notices settles before Changed(). A folder notice is complete
    // when it comes (a module's socket appears once it listens). A chip may not answer its
    // string requests at the moment its USB device appears: the kernel's "bind", the chip
    // configured, comes some milliseconds after its "add", so USB events settle longer; a
    // "bind" later than the settle is a notice of its own.
    static constexpr std::chrono::milliseconds kFolderSettle{50};
    static constexpr std::chrono::milliseconds kUsbSettle{100};

    explicit TModuleWatch(QObject* parent = nullptr);
    ~TModuleWatch() override;
    TModuleWatch(const TModuleWatch&) = delete;
    TModuleWatch& operator=(const TModuleWatch&) = delete;

    // Begins to watch; the module folder's path is read now. Each half that cannot be set
    // up is left out (its cause in Problems()); the other still works, and a listing made
    // by hand (the scan button) always does. Whether anything is watched.
    bool Start();
    bool WatchesFolder() const { return folderNotifier_ != nullptr; }
    bool WatchesUsb() const { return usbNotifier_ != nullptr; }
    // Why a half could not be set up, one cause a line; empty when both work.
    QString Problems() const { return problems_; }
    // Test hook: the notices taken so far that started a settle, each of which ends in one
    // Changed(). A test reads it to see at once that a notice started no settle, or one,
    // where Changed() alone could only be waited for.
    int Bursts() const { return bursts_; }

signals:
    // The set of attached modules may have changed; one for a burst of notices.
    void Changed();

private:
    // libudev's handles (the context, the monitor, a device event), each dropped by its own
    // unref.
    struct UdevUnref {
        void operator()(udev* context) const;
        void operator()(udev_monitor* monitor) const;
        void operator()(udev_device* device) const;
    };

    void StartFolder();
    void StartUsb();
    // Watches the module folder, or its nearest ancestor that exists while it does not.
    void Rewatch();
    void ReadFolder();
    void ReadUsb();
    // A notice of either kind: starts the settle unless one runs; a USB notice lengthens
    // a folder settle that would end sooner.
    void Notice(std::chrono::milliseconds settle);
    void Settled();

    std::string target_;   // the module folder, absolute
    std::string watched_;  // the folder the watch descriptor is on
    // Declared before the notifiers, which go first (the destructor deletes them) while
    // their descriptors are still open.
    lumbus_posix::UniqueFd inotify_;
    int wd_ = -1;
    std::unique_ptr<udev, UdevUnref> udev_;
    std::unique_ptr<udev_monitor, UdevUnref> monitor_;
    QSocketNotifier* folderNotifier_ = nullptr;  // children
    QSocketNotifier* usbNotifier_ = nullptr;
    QTimer settle_;
    std::chrono::steady_clock::time_point due_{};
    QString problems_;
    int bursts_ = 0;
};
