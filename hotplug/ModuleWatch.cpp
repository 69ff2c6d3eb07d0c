#include "ModuleWatch.h"

#include <libudev.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "folder.h"

namespace {

constexpr uint16_t kFtdiVendor = 0x0403;
// Bounds the walk down a path whose folders are made and removed while it runs.
constexpr int kRewatchAttempts = 32;

bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// `path`'s parent; "/" stays "/".
std::string ParentOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The name of the folder below `ancestor` on the way to `target`.
std::string NextStep(const std::string& ancestor, const std::string& target) {
    const std::string::size_type begin = ancestor == "/" ? 1 : ancestor.size() + 1;
    if (begin >= target.size()) {
        return {};
    }
    const std::string::size_type end = target.find('/', begin);
    return target.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Whether a USB device event is an FTDI chip's. udevd's events carry ID_VENDOR_ID
// ("0403"), the kernel's only PRODUCT ("403/6001/600": vendor, product, release in hex
// without leading zeros).
bool IsFtdi(udev_device* device) {
    if (const char* vendor = udev_device_get_property_value(device, "ID_VENDOR_ID")) {
        return std::strtoul(vendor, nullptr, 16) == kFtdiVendor;
    }
    if (const char* product = udev_device_get_property_value(device, "PRODUCT")) {
        char* end = nullptr;
        const unsigned long vendor = std::strtoul(product, &end, 16);
        return end != product && *end == '/' && vendor == kFtdiVendor;
    }
    return false;
}

}  // namespace

TModuleWatch::TModuleWatch(QObject* parent) : QObject(parent) {
    settle_.setSingleShot(true);
    connect(&settle_, &QTimer::timeout, this, &TModuleWatch::Settled);
}

void TModuleWatch::UdevUnref::operator()(udev* context) const {
    udev_unref(context);
}

void TModuleWatch::UdevUnref::operator()(udev_monitor* monitor) const {
    udev_monitor_unref(monitor);
}

void TModuleWatch::UdevUnref::operator()(udev_device* device) const {
    udev_device_unref(device);
}

TModuleWatch::~TModuleWatch() {
    // The notifiers go before their descriptors close (the members after this body).
    delete folderNotifier_;
    delete usbNotifier_;
}

bool TModuleWatch::Start() {
    if (folderNotifier_ == nullptr && !inotify_.Valid()) {
        StartFolder();
    }
    if (usbNotifier_ == nullptr && monitor_ == nullptr) {
        StartUsb();
    }
    return WatchesFolder() || WatchesUsb();
}

void TModuleWatch::StartFolder() {
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::absolute(lumbus_wire::ModuleFolder(), error).lexically_normal();
    target_ = folder.string();
    while (target_.size() > 1 && target_.back() == '/') {
        target_.pop_back();
    }
    inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (error || target_.empty() || !inotify_.Valid()) {
        problems_ += QStringLiteral("module folder not watched: %1\n")
                         .arg(QString::fromLocal8Bit(std::strerror(error ? error.value() : errno)));
        return;
    }
    Rewatch();
    if (wd_ < 0) {
        return;  // Rewatch said why
    }
    folderNotifier_ = new QSocketNotifier(inotify_.Get(), QSocketNotifier::Read, this);
    connect(folderNotifier_, &QSocketNotifier::activated, this, &TModuleWatch::ReadFolder);
}

void TModuleWatch::Rewatch() {
    for (int attempt = 0; attempt < kRewatchAttempts; ++attempt) {
        std::string folder = target_;
        while (folder != "/" && !IsFolder(folder)) {
            folder = ParentOf(folder);
        }
        const bool atTarget = folder == target_;
        // Above the module folder only the way down matters; in it, the sockets coming and
        // going, and the lock files that their modules close (a module killed with SIGKILL
        // leaves its socket behind, but the kernel closes its lock file).
        uint32_t mask = IN_ONLYDIR | IN_DELETE_SELF | IN_MOVE_SELF | IN_CREATE | IN_MOVED_TO;
        if (atTarget) {
            mask |= IN_DELETE | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_EXCL_UNLINK;
        }
        if (wd_ >= 0 && folder != watched_) {
            ::inotify_rm_watch(inotify_.Get(), wd_);
            wd_ = -1;
        }
        const int wd = ::inotify_add_watch(inotify_.Get(), folder.c_str(), mask);
        if (wd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                continue;  // removed meanwhile: look again from the top
            }
            problems_ += QStringLiteral("cannot watch %1: %2\n")
                             .arg(QString::fromStdString(folder),
                                  QString::fromLocal8Bit(std::strerror(errno)));
            watched_.clear();
            return;
        }
        wd_ = wd;
        watched_ = folder;
        // A folder on the way down that was made before the watch began sends no notice:
        // go on down at once.
        if (atTarget ||
            !IsFolder(watched_ + (watched_ == "/" ? "" : "/") + NextStep(watched_, target_))) {
            return;
        }
    }
    problems_ += QStringLiteral("cannot watch the module folder: it keeps changing\n");
}

void TModuleWatch::ReadFolder() {
    alignas(inotify_event) char buffer[4096];
    bool notice = false;
    bool rewatch = false;
    for (;;) {
        const ssize_t got = ::read(inotify_.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // EAGAIN: all read
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string_view name = event->len > 0 ? std::string_view(event->name) : "";
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                notice = true;  // notices were lost: anything may have changed
                continue;
            }
            if (event->wd != wd_) {
                continue;  // the end of a watch given up on the way down or up
            }
            if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                rewatch = true;
                notice = true;
            } else if (watched_ != target_) {
                if (name == NextStep(watched_, target_)) {
                    rewatch = true;
                    notice = true;  // it may come with modules in it
                }
            } else if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) {
                // A module's lock file: its writer's end closes it, even a SIGKILL.
                notice = notice || lumbus_wire::SerialOfLockName(name).has_value();
            } else {
                notice = notice || lumbus_wire::SerialOfSocketName(name).has_value();
            }
        }
    }
    if (rewatch) {
        Rewatch();
    }
    if (notice) {
        Notice(kFolderSettle);
    }
}

void TModuleWatch::StartUsb() {
    udev_.reset(udev_new());
    if (udev_ == nullptr) {
        problems_ += QStringLiteral("USB devices not watched: no udev context\n");
        return;
    }
    // udevd's events come once its rules have run (the user may open the chip by then);
    // without udevd (a small system, a container, the emulated chip's guest) the kernel's
    // own events, which need no permission on the chip.
    const char* source = "kernel";
    if (udev_queue* queue = udev_queue_new(udev_.get())) {
        if (udev_queue_get_udev_is_active(queue) != 0) {
            source = "udev";
        }
        udev_queue_unref(queue);
    }
    monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), source));
    if (monitor_ == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor_.get()) < 0) {
        problems_ += QStringLiteral("USB devices not watched: no %1 event monitor\n")
                         .arg(QLatin1String(source));
        return;
    }
    usbNotifier_ =
        new QSocketNotifier(udev_monitor_get_fd(monitor_.get()), QSocketNotifier::Read, this);
    connect(usbNotifier_, &QSocketNotifier::activated, this, &TModuleWatch::ReadUsb);
}

void TModuleWatch::ReadUsb() {
    bool notice = false;
    // The monitor's socket does not block: null once every event queued has been read.
    while (const std::unique_ptr<udev_device, UdevUnref> device{
        udev_monitor_receive_device(monitor_.get())}) {
        const char* action = udev_device_get_action(device.get());
        // "bind" too: the chip is configured then, and a listing made at its "add" may
        // have come too early to open it.
        if (action != nullptr &&
            (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0 ||
             std::strcmp(action, "bind") == 0) &&
            IsFtdi(device.get())) {
            notice = true;
        }
    }
    if (notice) {
        Notice(kUsbSettle);
    }
}

void TModuleWatch::Notice(std::chrono::milliseconds settle) {
    const auto due = std::chrono::steady_clock::now() + settle;
    if (!settle_.isActive()) {
        ++bursts_;
        due_ = due;
        settle_.start(settle);
    } else if (due > due_ && settle > std::chrono::milliseconds(settle_.interval())) {
        due_ = due;  // a chip joined a folder burst: it needs the longer settle
        settle_.start(settle);
    }
}

void TModuleWatch::Settled() {
    emit Changed();
}
