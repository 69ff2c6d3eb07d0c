/*
 * Finds out whether this user can open a module now, and renders the answer as text or JSON.
 * Diagnose gathers the attached chips from sysfs and udev, then puts each through checks of
 * access, driver and latency; the virtual modules are asked over their sockets. A check yields a
 * verdict, a finding and a fix, and the list keeps them in the order of the report. One flag,
 * usable, runs through it all: a chip that is both openable and unclaimed raises it, as does an
 * idle module that answers, and nothing lowers it again.
 */
#include "Doctor.h"

#include <fcntl.h>
#include <grp.h>
#include <libudev.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

#include "folder.h"
#include "folder_names.h"
#include "holders.h"
#include "lumbus/d2xx.h"
#include "unique_fd.h"
#include "wire.h"

namespace lumbus_cli {

namespace {

namespace fs = std::filesystem;
using lumbus_posix::UniqueFd;

// InstalledRule looks for exactly this file name, so a rule kept under another name counts as not
// installed here.
constexpr std::string_view kRuleName = "70-lumbus-ftdi.rules";
// Where udev reads rules from, in its order of precedence.
constexpr std::array<std::string_view, 5> kRuleFolders = {
    "/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
    "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
// The FTDI product ids that the library lists (vendor 0403).
constexpr std::array<std::string_view, 5> kProducts = {"6001", "6010", "6011", "6014", "6015"};
// How long a virtual module may take to answer, as a listing waits for it.
constexpr std::chrono::milliseconds kAnswerWait{350};

// Shared by AccessCheck and RuleCheck. The module has to be plugged in again because reloading the
// rules does not run them on devices already present.
const std::string kInstallRule =
    "sudo install -m 644 packaging/udev/70-lumbus-ftdi.rules /etc/udev/rules.d/ (or install "
    "the package lumbus-tools), then sudo udevadm control --reload-rules and plug the "
    "module in again";
// For a rule that is there but came too late for the chip: the trigger replays the events of
// devices already attached, so plugging in again is the alternative and not a further step.
const std::string kApplyRule =
    "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=usb "
    "--attr-match=idVendor=0403, or plug the module in again";

// The first line of a file, without its line end; empty when it cannot be read.
std::string FirstLine(const fs::path& path) {
    // A file that cannot be opened makes getline fail and leaves the line empty. Callers count on
    // this: a missing sysfs attribute compares unequal to any id and throws nothing.
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The name that a link such as a device's "driver" points to; empty when there is none.
std::string LinkName(const fs::path& path) {
    // The error_code form keeps a missing link from throwing, since a device without a driver is
    // an ordinary case. Of a target such as "../../bus/usb/drivers/ftdi_sio" just "ftdi_sio" is
    // kept.
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    return error ? std::string() : target.filename().string();
}

// Masks off the file type and keeps the permission bits with setuid, setgid and sticky: a
// directory's 040700 becomes "0700". Four octal digits at most remain, so the text fits its
// buffer.
std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Falls back on the number when the id has no entry, as is common in containers: "user 1234". The
// entry lies in storage that the next lookup may overwrite, so the name is copied into the result
// at once.
std::string UserName(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "user " + std::to_string(uid);
}

// As UserName, with "group 1234" for an id without an entry.
std::string GroupName(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return entry != nullptr ? entry->gr_name : "group " + std::to_string(gid);
}

// Asks for the groups of this process, not those in the group database. A user just added to a
// group is therefore still outside it until the next login, which is why AccessCheck's fix ends
// with logging in again.
bool InGroup(gid_t gid) {
    if (::getegid() == gid) {
        return true;
    }
    // getgroups may leave out the effective group, hence the separate test above. It returns -1 on
    // failure; the test count > 0 keeps that from being used as an offset into the array.
    std::array<gid_t, 256> groups{};
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return count > 0 && std::find(groups.begin(), groups.begin() + count, gid) != groups.end();
}

// The installed udev rule, the first that udev would read; nothing when none is installed.
std::optional<std::string> InstalledRule() {
    // The first hit wins, so the order of kRuleFolders decides which path is reported.
    for (const std::string_view folder : kRuleFolders) {
        const std::string path = std::string(folder) + "/" + std::string(kRuleName);
        struct stat info {};
        // stat follows symbolic links, so a link to a regular file counts as an installed rule.
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            return path;
        }
    }
    return std::nullopt;
}

// udevd listens on this socket while it runs; without it (a container) no rule is applied.
bool UdevRunning() {
    struct stat info {};
    return ::stat("/run/udev/control", &info) == 0;
}

// Whether this user has a session that is active on a seat, as logind records it: uaccess
// gives the device to that user alone.
bool ActiveOnASeat() {
    // When the file does not exist, the loop reads no line and the answer is no.
    std::ifstream file("/run/systemd/users/" + std::to_string(::getuid()));
    for (std::string line; std::getline(file, line);) {
        // "ACTIVE_SEATS=" is 13 characters long, so a longer line names at least one seat:
        // "ACTIVE_SEATS=seat0" has 18, while the bare key means that no session is active on a
        // seat.
        if (line.starts_with("ACTIVE_SEATS=") && line.size() > 13) {
            return true;
        }
    }
    return false;
}

// What is known of one attached chip.
struct Chip {
    // AttachedChips fills these once, and the checks read that snapshot. An empty string means
    // that the attribute or link was absent or could not be read.
    std::string sysName;  // "1-1.4"
    fs::path sysPath;
    std::string product;  // the product id: "6001"
    std::string serial;
    std::string node;          // "/dev/bus/usb/001/004"
    std::string deviceDriver;  // the whole device's ("usb", or "usbip-host")
    std::string driver;        // its first interface's: "ftdi_sio", "usbfs" or none
    std::string tty;           // "ttyUSB0" while ftdi_sio holds it
    std::string latency;       // ftdi_sio's latency timer in ms, when it holds it
    bool tagged = false;       // udev gave it the uaccess tag
};

std::string Name(const Chip& chip) {
    std::string name = "chip " + chip.sysName + " (0403:" + chip.product;
    if (!chip.serial.empty()) {
        name += ", " + chip.serial;
    }
    return name + ")";
}

// One deleter for both handle types; the overload follows from the pointer. It lets TaggedUaccess
// return early without leaking a reference.
struct UdevFree {
    void operator()(udev* handle) const { udev_unref(handle); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
};

// Whether udev has tagged the device uaccess (the rule's work), from its properties.
bool TaggedUaccess(udev* context, const fs::path& sysPath) {
    // udev_new may have failed. The chips are then reported as untagged, and the rest of the
    // diagnosis goes on.
    if (context == nullptr) {
        return false;
    }
    const std::unique_ptr<udev_device, UdevFree> device(
        udev_device_new_from_syspath(context, sysPath.c_str()));
    // Null when the device cannot be looked up, for instance because it was unplugged since the
    // folder was read.
    if (!device) {
        return false;
    }
    // Either property will do, since an older udev sets TAGS alone.
    for (const char* property : {"CURRENT_TAGS", "TAGS"}) {
        const char* tags = udev_device_get_property_value(device.get(), property);
        // udev writes the list with a colon around each tag, as in ":seat:uaccess:". Searching
        // with both colons keeps a longer tag that merely contains the word from matching.
        if (tags != nullptr && std::string_view(tags).find(":uaccess:") != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Builds the list from sysfs and udev's records without opening a device node, so chips that this
// user may not open are found too.
std::vector<Chip> AttachedChips() {
    std::vector<Chip> chips;
    const std::unique_ptr<udev, UdevFree> context(udev_new());
    std::error_code error;
    // With the error_code forms, a system without this folder gives an empty list and no
    // exception. An error on the way ends the loop and keeps the chips found so far.
    for (fs::directory_iterator it("/sys/bus/usb/devices", error), end; !error && it != end;
         it.increment(error)) {
        const fs::path path = it->path();
        const std::string sysName = path.filename().string();
        // Names with a colon are interfaces ("1-1.4:1.0") and not devices; they are dropped before
        // any file is read. What remains must have the vendor id and one of kProducts.
        if (sysName.find(':') != std::string::npos || FirstLine(path / "idVendor") != "0403" ||
            std::ranges::find(kProducts, FirstLine(path / "idProduct")) == kProducts.end()) {
            continue;
        }
        Chip chip;
        chip.sysName = sysName;
        chip.sysPath = path;
        chip.product = FirstLine(path / "idProduct");
        chip.serial = FirstLine(path / "serial");
        char node[32];
        // The node's name pads both numbers to three digits: busnum "1" and devnum "4" give
        // "/dev/bus/usb/001/004". atoi turns an unreadable, empty attribute into 0.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d",
                      std::atoi(FirstLine(path / "busnum").c_str()),
                      std::atoi(FirstLine(path / "devnum").c_str()));
        chip.node = node;
        // Two levels matter: usbip-host binds the whole device, whereas ftdi_sio and usbfs bind an
        // interface. DriverCheck needs both names.
        chip.deviceDriver = LinkName(path / "driver");
        // Interface 0 of configuration 1, as in "1-1.4/1-1.4:1.0". On a chip with several
        // interfaces this first one stands for the chip.
        const fs::path interface = path / (sysName + ":1.0");
        chip.driver = LinkName(interface / "driver");
        std::error_code ttyError;
        // The serial driver puts a ttyUSB folder beneath the interface while it is bound, with the
        // latency timer inside. Without one, tty and latency stay empty, and LatencyCheck words
        // its finding by that.
        for (fs::directory_iterator tty(interface, ttyError), none; !ttyError && tty != none;
             tty.increment(ttyError)) {
            const std::string entry = tty->path().filename().string();
            if (entry.starts_with("ttyUSB")) {
                chip.tty = entry;
                chip.latency = FirstLine(tty->path() / "latency_timer");
            }
        }
        chip.tagged = TaggedUaccess(context.get(), path);
        chips.push_back(std::move(chip));
    }
    // Directory order is unspecified, so sorting keeps the report the same from run to run. The
    // comparison is by text: "1-10" comes before "1-2".
    std::ranges::sort(chips, {}, &Chip::sysName);
    return chips;
}

// Whether this user may open the chip's node, and why not.
Check AccessCheck(const Chip& chip, bool* mayOpen) {
    Check check{Name(chip), Verdict::Ok, {}, {}};
    // Really opening the node is the test, because an access list can grant what owner and mode do
    // not show. Opening it claims no interface, so a driver or program that has the chip is not
    // disturbed.
    UniqueFd fd(::open(chip.node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    // errno is saved before Reset and stat, either of which could change it.
    const int error = fd.Valid() ? 0 : errno;
    fd.Reset();
    struct stat info {};
    // stat needs no permission on the node itself, so owner and mode can be reported even when the
    // open was refused. It fails when the node is gone, and the owner is then left blank.
    const bool known = ::stat(chip.node.c_str(), &info) == 0;
    const std::string owner =
        known ? UserName(info.st_uid) + ":" + GroupName(info.st_gid) + " " + Octal(info.st_mode)
              : "";
    *mayOpen = error == 0;
    if (error == 0) {
        check.finding = "this user may open its node " + chip.node + " (" + owner + ")";
        return check;
    }
    check.verdict = Verdict::Failure;
    // Causes other than permission, such as ENOENT for a chip just unplugged, which no rule or
    // group would cure.
    if (error != EACCES && error != EPERM) {
        check.finding = "its node " + chip.node + " cannot be opened: " + std::strerror(error);
        check.fix = "plug the module in again";
        return check;
    }
    // Now it is a matter of permission. The branches below go from what the node and the chip's
    // tag show to the state of the rule and of udev; the first that fits gives the finding and the
    // fix, so their order matters.
    check.finding = "no permission to open its node " + chip.node + " (" + owner + "): ";
    const std::optional<std::string> rule = InstalledRule();
    // The group must have both read and write for membership to help: 0660 & 0060 is 0060 and
    // passes, 0640 leaves 0040 and does not.
    if (known && (info.st_mode & 0060) == 0060 && !InGroup(info.st_gid)) {
        const std::string group = GroupName(info.st_gid);
        check.finding += "this user is not in the group " + group;
        check.fix =
            "sudo usermod -a -G " + group + " " + UserName(::getuid()) + ", then log in again";
    } else if (chip.tagged && ActiveOnASeat()) {
        // The tag shows that a rule was applied; logind turns it into the node's access list.
        check.finding +=
            "udev tagged it uaccess and this user is active on a seat, yet the "
            "node gives it no access (logind has not set its access list)";
        check.fix = "log out and in again at the seat, or plug the module in again";
    } else if (chip.tagged) {
        check.finding +=
            "udev tagged it uaccess, which gives it only to the user whose session is active "
            "on a seat, and this user has none (a remote or background login)";
        check.fix =
            "log in at the machine's seat, or give the chips to a group of this user with a "
            "udev rule of your own (GROUP=\"plugdev\", MODE=\"0660\")";
    } else if (!rule) {
        // This branch has to precede the last one, which dereferences rule.
        check.finding += "the udev rule " + std::string(kRuleName) + " is not installed";
        check.fix = kInstallRule;
    } else if (!UdevRunning()) {
        check.finding += "udev does not run here, so no rule gives access";
        check.fix = "run where udev runs, or give the node to this user as root (chmod or chown)";
    } else {
        check.finding += "udev has not applied " + *rule + " to it";
        check.fix = kApplyRule;
    }
    return check;
}

// Which kernel driver has the chip, and whether another program has claimed it.
Check DriverCheck(const Chip& chip, bool* free) {
    // The chip counts as free unless usbip-host or usbfs has it, since those are the two cases
    // that an open here does not resolve. The whole device's driver is tested first: under
    // usbip-host the interface says nothing useful.
    Check check{Name(chip), Verdict::Ok, {}, {}};
    *free = true;
    if (chip.deviceDriver == "usbip-host") {
        *free = false;
        check.verdict = Verdict::Failure;
        check.finding = "it is exported to another machine over USB/IP (usbip-host has it)";
        check.fix = "sudo usbip unbind -b " + chip.sysName + " to have it here again";
    } else if (chip.driver == "usbfs") {
        *free = false;
        // usbfs as the driver means that a process has claimed the interface through the node, so
        // the processes that have the node open are the ones to name.
        const std::string holders =
            lumbus_posix::HolderWords(lumbus_posix::ProcessesHolding(chip.node));
        check.verdict = Verdict::Failure;
        check.finding = "another program has claimed it (" +
                        (holders.empty() ? "/proc shows this user none: another user's, or one "
                                           "in another container"
                                         : holders) +
                        ")";
        check.fix = "end that program, or close the module in it";
    } else if (chip.driver == "ftdi_sio") {
        // Held by the kernel is still Ok, and free stays true, because opening the module takes
        // the chip from this driver.
        check.finding = "the kernel's serial driver ftdi_sio holds it" +
                        (chip.tty.empty() ? std::string() : " as /dev/" + chip.tty) +
                        "; opening it detaches the driver, and closing it gives it back";
    } else if (chip.driver.empty()) {
        check.finding = "no kernel driver holds it";
    } else {
        check.finding = "the kernel driver " + chip.driver + " holds it; opening it detaches it";
    }
    return check;
}

// Purely informative: the verdict is Ok either way. A value from sysfs, such as 16, is the serial
// driver's setting and not the one in force while the library has the chip.
Check LatencyCheck(const Chip& chip) {
    Check check{Name(chip), Verdict::Ok, {}, {}};
    if (!chip.latency.empty()) {
        check.finding = "latency timer " + chip.latency +
                        " ms under ftdi_sio; the library sets 2 ms while it has the chip open";
    } else {
        check.finding =
            "latency timer: the library sets 2 ms at each open (sysfs shows it only "
            "while ftdi_sio holds the chip)";
    }
    return check;
}

// `refused`: a chip attached may not be opened by this user, which the rule would change.
Check RuleCheck(bool refused) {
    Check check{"udev rule", Verdict::Ok, {}, {}};
    const std::optional<std::string> rule = InstalledRule();
    if (!rule) {
        // Without a refusal the missing rule is a warning: either no chip is attached, or this
        // user could open each of them by other means, for instance as root.
        check.verdict = refused ? Verdict::Failure : Verdict::Warning;
        check.finding = std::string(kRuleName) +
                        " is not installed: a user who is not root may "
                        "not open real modules";
        check.fix = kInstallRule;
        return check;
    }
    check.finding = "installed as " + *rule;
    return check;
}

Check UdevCheck(const std::vector<Chip>& chips) {
    Check check{"udev", Verdict::Ok, {}, {}};
    // Tested first, because without udev an installed rule has no effect and the tags tell nothing
    // about it.
    if (!UdevRunning()) {
        check.verdict = Verdict::Warning;
        check.finding =
            "udev does not run here (no /run/udev/control): no rule is applied to "
            "chips plugged in";
        check.fix = "run where udev runs, or open chips as root";
        return check;
    }
    const std::optional<std::string> rule = InstalledRule();
    // Three chips of which one lacks the tag give "1 of the chips". The count matters only
    // together with an installed rule; a missing one is RuleCheck's to report.
    const auto untagged = std::ranges::count_if(chips, [](const Chip& c) { return !c.tagged; });
    if (rule && untagged > 0) {
        check.verdict = Verdict::Warning;
        check.finding = "udev runs, but has not applied the rule to " + std::to_string(untagged) +
                        " of the chips (installed after they were plugged in, or not reloaded)";
        check.fix = kApplyRule;
    } else if (rule && !chips.empty()) {
        // The list must not be empty here, or "every chip" would be claimed of none.
        check.finding = "udev runs and has applied the rule to every chip (tag uaccess)";
    } else {
        // Reached with no chip attached or with no rule installed.
        check.finding = "udev runs; it applies the rule to chips as they are plugged in";
    }
    return check;
}

// Where the module folder comes from.
std::string FolderSource() {
    // Only words the source; the path itself comes from lumbus_wire::ModuleFolder, so a change of
    // precedence there needs one here. An empty variable counts as unset.
    const char* dir = std::getenv("LUMBUS_MODULE_DIR");
    if (dir != nullptr && *dir != '\0') {
        return "LUMBUS_MODULE_DIR";
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        return "XDG_RUNTIME_DIR";
    }
    return "no LUMBUS_MODULE_DIR nor XDG_RUNTIME_DIR";
}

// ", process 4711 (lumbus-demo)": the program that holds a busy module, which the module
// names when it refuses an open; empty when it does not. A session that ended meanwhile is
// opened by the request, and closed again at once with the connection.
std::string HolderOfBusy(int connection) {
    const uint8_t open = static_cast<uint8_t>(lumbus_wire::Frame::Open);
    std::vector<uint8_t> frame;
    pollfd entry{connection, POLLIN, 0};
    // The steps run in order and the first to fail gives an empty string, so the caller's sentence
    // merely lacks the holder. MSG_NOSIGNAL turns a closed connection into an error instead of a
    // SIGPIPE that would end the program, and poll bounds the wait on a socket that does not
    // block.
    if (::send(connection, &open, 1, MSG_NOSIGNAL) != 1 ||
        ::poll(&entry, 1, static_cast<int>(kAnswerWait.count())) != 1 ||
        lumbus_wire::ReceiveFrame(connection, &frame) != lumbus_wire::Io::Ok) {
        return {};
    }
    // Nothing when the reply is no busy refusal, as when the module has become free meanwhile.
    const std::optional<uint32_t> pid = lumbus_wire::DecodeBusy(frame);
    if (!pid) {
        return {};
    }
    const auto holder = static_cast<pid_t>(*pid);
    return ", " + lumbus_posix::HolderWords({{holder, lumbus_posix::CommandNameOf(holder)}});
}

// One module socket: whether a module answers on it.
Check SocketCheck(int folder, const std::string& path, const std::string& name, bool* usable) {
    // FolderChecks passes only names that decode, so the fallback to the raw name does not arise
    // from there.
    const std::string serial = lumbus_wire::SerialOfSocketName(name).value_or(name);
    Check check{"module " + serial, Verdict::Ok, {}, {}};
    // The full path is for the messages alone; the connection goes through the folder's
    // descriptor.
    const std::string socket = path + "/" + name;
    sockaddr_un address{};
    socklen_t length = 0;
    // Non-blocking: a module whose queue of connections is full (a stopped one that many
    // have tried) would keep a blocking connect waiting without end.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        // A failure and not a warning: the obstacle lies in this process or system, not in the
        // state of one module.
        check.verdict = Verdict::Failure;
        check.finding = std::string("no socket to reach it with: ") + std::strerror(errno);
        check.fix = "end programs that hold many files open, or raise the limit (ulimit -n)";
        return check;
    }
    // The folder is reached through its descriptor (/proc/self/fd/N), so only a name far
    // longer than any module's own makes no socket address.
    if (!lumbus_wire::SocketAddressIn(folder, name, &address, &length)) {
        check.verdict = Verdict::Warning;
        check.finding = "its name is too long for a socket address, so no module of ours made it";
        check.fix = "rm " + socket;
        return check;
    }
    // A local socket connects or fails at once even when it does not block. A full queue shows as
    // EAGAIN, so there is no pending connection to wait for.
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // Saved first, because building the strings below may change errno.
        const int error = errno;
        check.verdict = Verdict::Warning;
        if (error == ECONNREFUSED) {
            check.finding = "stale: nothing listens on " + socket +
                            " (left behind by a module that was killed)";
            check.fix = "rm " + socket;
        } else if (error == EAGAIN) {
            check.finding = "takes no more connections on " + socket +
                            " (its queue is full: a stopped lumbus-module, or one that many "
                            "programs ask at once)";
            check.fix = "let it go on (kill -CONT its process) or end it";
        } else {
            check.finding = "cannot connect to " + socket + ": " + std::strerror(error);
            check.fix = "start the module again";
        }
        return check;
    }
    // As the library, doctor says no word to a program of another user.
    if (const std::string refusal = lumbus_wire::PeerRefusal(fd.Get()); !refusal.empty()) {
        check.verdict = Verdict::Warning;
        check.finding = "its socket " + socket + " is not used: " + refusal;
        check.fix = "rm " + socket;
        return check;
    }
    const uint8_t info = static_cast<uint8_t>(lumbus_wire::Frame::Info);
    std::vector<uint8_t> frame;
    pollfd entry{fd.Get(), POLLIN, 0};
    // Each step runs only if the one before succeeded: the request is sent, a reply comes in time,
    // it is read whole, and its first byte marks it as an InfoReply. The test for an empty frame
    // must stay ahead of frame[0].
    const bool answered = ::send(fd.Get(), &info, 1, MSG_NOSIGNAL) == 1 &&
                          ::poll(&entry, 1, static_cast<int>(kAnswerWait.count())) == 1 &&
                          lumbus_wire::ReceiveFrame(fd.Get(), &frame) == lumbus_wire::Io::Ok &&
                          !frame.empty() &&
                          frame[0] == static_cast<uint8_t>(lumbus_wire::Frame::InfoReply);
    // The first byte is the frame's type, so the decoder gets what follows it.
    const std::optional<lumbus_wire::ModuleInfo> module =
        answered ? lumbus_wire::DecodeInfo(std::span<const uint8_t>(frame).subspan(1))
                 : std::nullopt;
    // Covers silence, a reply of another type and one that does not decode.
    if (!module) {
        check.verdict = Verdict::Warning;
        check.finding = "does not answer within " + std::to_string(kAnswerWait.count()) +
                        " ms on " + socket + " (a stopped lumbus-module is left out of listings)";
        check.fix = "let it go on (kill -CONT its process) or end it";
        return check;
    }
    if (module->busy) {
        check.verdict = Verdict::Warning;
        // HolderOfBusy asks on this same connection, so fd has to stay open until the finding is
        // complete.
        check.finding =
            "answers on " + socket + ", but is busy in another program" + HolderOfBusy(fd.Get());
        check.fix = "close it in that program";
        return check;
    }
    *usable = true;
    check.finding = "answers on " + socket + " (\"" + module->description + "\"), free to open";
    return check;
}

// Adds one check for the folder and then one for each module socket in it. It returns early when
// there is no folder or it is refused, so no socket is contacted in either case.
void FolderChecks(std::vector<Check>* checks, bool* usable) {
    const std::string path = lumbus_wire::ModuleFolder();
    Check check{"module folder", Verdict::Ok, {}, {}};
    struct stat info {};
    // lstat looks at the path itself: if it is a symbolic link, the owner and mode reported are
    // the link's.
    if (::lstat(path.c_str(), &info) != 0) {
        // An absent folder is the normal state of a machine that uses real modules alone, hence
        // Ok.
        check.finding = path + " (" + FolderSource() +
                        ") does not exist: no virtual module has "
                        "run";
        check.verdict = Verdict::Ok;
        checks->push_back(std::move(check));
        return;
    }
    const std::string what = path + " (" + FolderSource() + ", " + UserName(info.st_uid) + " " +
                             Octal(info.st_mode) + ")";
    UniqueFd folder;
    std::string error;
    if (!lumbus_wire::OpenModuleFolder(path, false, &folder, &error)) {
        check.verdict = Verdict::Failure;
        check.finding = what + ": refused, so no virtual module is listed: " + error;
        check.fix = "chmod 700 " + path +
                    " if it is this user's, else set LUMBUS_MODULE_DIR to "
                    "a folder of this user's own";
        checks->push_back(std::move(check));
        return;
    }
    check.finding = what;
    checks->push_back(std::move(check));
    // Read through the descriptor that was checked, as the library reads it.
    std::vector<std::string> names = lumbus_posix::NamesIn(folder.Get());
    // Other files may lie in the folder; those whose names do not decode to a serial number get no
    // check.
    std::erase_if(names,
                  [](const std::string& name) { return !lumbus_wire::SerialOfSocketName(name); });
    std::ranges::sort(names);
    for (const std::string& name : names) {
        checks->push_back(SocketCheck(folder.Get(), path, name, usable));
    }
}

Check VersionCheck() {
    // One byte for each part, printed in decimal: 0x00010203 reads "1.2.3", and 0x10 in the last
    // byte reads "16". Starting from 0 gives "0.0.0" if the call sets nothing.
    uint32_t version = 0;
    FT_GetLibraryVersion(&version);
    return {"versions",
            Verdict::Ok,
            std::string("lumbus ") + LUMBUS_VERSION + ", liblumbus-d2xx " +
                std::to_string(version >> 16 & 0xFF) + "." + std::to_string(version >> 8 & 0xFF) +
                "." + std::to_string(version & 0xFF),
            {}};
}

}  // namespace

// Both the text and the JSON carry these words, so programs that read either depend on them.
const char* VerdictWord(Verdict verdict) {
    switch (verdict) {
        case Verdict::Ok:
            return "ok";
        case Verdict::Warning:
            return "warning";
        case Verdict::Failure:
            return "failure";
    }
    // Reached only by a value outside the enumeration, which is taken for the worst. Leaving out a
    // default case lets the compiler warn when a verdict is added and not handled.
    return "failure";
}

Diagnosis Diagnose() {
    Diagnosis diagnosis;
    std::vector<Check>& checks = diagnosis.checks;
    checks.push_back(VersionCheck());
    const std::vector<Chip> chips = AttachedChips();
    // Held back because RuleCheck needs refused, known once all chips are tried, yet its row comes
    // before theirs in the report.
    std::vector<Check> chipChecks;
    bool refused = false;
    for (const Chip& chip : chips) {
        // Fresh for each chip, since both must hold for the same one: a chip that opens but is
        // claimed and another that is free but refused leave usable false.
        bool mayOpen = false;
        bool free = false;
        chipChecks.push_back(AccessCheck(chip, &mayOpen));
        chipChecks.push_back(DriverCheck(chip, &free));
        chipChecks.push_back(LatencyCheck(chip));
        refused = refused || !mayOpen;
        diagnosis.usable = diagnosis.usable || (mayOpen && free);
    }
    checks.push_back(RuleCheck(refused));
    checks.push_back(UdevCheck(chips));
    if (chips.empty()) {
        checks.push_back({"chips", Verdict::Ok, "no FTDI chip of a module is attached", {}});
    }
    checks.insert(checks.end(), chipChecks.begin(), chipChecks.end());
    // Virtual modules can still raise usable after the chips have not.
    FolderChecks(&checks, &diagnosis.usable);
    // Has to come last, when chips and sockets have all been asked. DoctorCommand takes its exit
    // status from usable and not from the verdicts, so a report with failures can still exit with
    // 0 if one module can be opened.
    if (!diagnosis.usable) {
        checks.push_back({"modules", Verdict::Failure, "no module can be opened by this user now",
                          "plug a module in, or start a virtual one: lumbus-module"});
    }
    return diagnosis;
}

// One line a check, with four fields between tabs. A check without a fix ends in a tab, so the
// number of fields stays the same for a program that splits the line.
std::string DoctorText(const Diagnosis& diagnosis) {
    std::string text;
    for (const Check& check : diagnosis.checks) {
        text += std::string(VerdictWord(check.verdict)) + "\t" + check.name + "\t" + check.finding +
                "\t" + check.fix + "\n";
    }
    return text;
}

// One compact line, ended like the text. QJsonObject sorts its keys, so they appear as check,
// finding, fix, verdict whatever the order here; an empty fix stays in as "".
std::string DoctorJson(const Diagnosis& diagnosis) {
    QJsonArray checks;
    for (const Check& check : diagnosis.checks) {
        checks.append(QJsonObject{{"check", QString::fromStdString(check.name)},
                                  {"verdict", VerdictWord(check.verdict)},
                                  {"finding", QString::fromStdString(check.finding)},
                                  {"fix", QString::fromStdString(check.fix)}});
    }
    const QJsonObject whole{{"usable", diagnosis.usable}, {"checks", checks}};
    return QJsonDocument(whole).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

}  // namespace lumbus_cli
