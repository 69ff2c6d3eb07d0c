// lumbus doctor as a program. Real chips: a umockdev testbed holds the sysfs and /dev trees
// of one attached FT232R, and lumbus doctor runs in it (umockdev's preload library) as a
// user who is not root, so that the node's owner, group and mode decide as they would on a
// machine; nothing of this machine's own devices is read. Virtual modules: real
// lumbus-module programs in the test's module folder.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ModuleProcess.h"
#include "folder.h"
#include "lumbus/d2xx.h"
#include "module_test_support.h"
#include "stopped_module.h"

namespace module_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kNode = "/dev/bus/usb/001/002";
constexpr const char* kDevice = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";

// The lines of lumbus doctor's output whose check is `name`.
std::vector<std::string> LinesOf(const std::vector<std::string>& lines, const std::string& name) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos && line.compare(tab + 1, name.size() + 1, name + "\t") == 0) {
            found.push_back(line);
        }
    }
    return found;
}

// One attached chip as the kernel shows it: how udev and a driver left it, and its node's
// owner, group and mode.
struct ChipCase {
    const char* name;
    bool tagged;  // udev gave it uaccess
    // Its interface's driver ("ftdi_sio", "usbfs" or none), or the whole device's when it
    // is exported over USB/IP ("usbip-host", which leaves the interface without one).
    const char* driver;
    const char* group;  // the node's group
    mode_t mode;        // the node's mode
    int status;         // lumbus doctor's exit status
    // The chip's three lines (access, driver, latency timer), after "VERDICT\tchip 1-1
    // (0403:6001, LUMBUS01)\t"; RULE stands for the reason that the machine's rule gives.
    std::vector<std::string> says;
    // What `lumbus set 01` says on standard error when it cannot open the chip: the
    // library's cause, through libusb and libftdi in the testbed; null: not tried.
    const char* setSays = nullptr;
};

void PrintTo(const ChipCase& row, std::ostream* os) {
    *os << row.name;
}

// Why a node that no tag, group or mode opens is refused here, and the fix: the rule is
// missing, or udev does not run, or it has not applied the rule, as this machine has it.
std::string RuleReason() {
    for (const char* folder :
         {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
          "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}) {
        const std::string rule = std::string(folder) + "/70-lumbus-ftdi.rules";
        if (fs::is_regular_file(rule)) {
            if (!fs::exists("/run/udev/control")) {
                return "udev does not run here, so no rule gives access\trun where udev runs, "
                       "or give the node to this user as root (chmod or chown)";
            }
            return "udev has not applied " + rule +
                   " to it\tsudo udevadm control --reload-rules && sudo udevadm trigger "
                   "--subsystem-match=usb --attr-match=idVendor=0403, or plug the module in "
                   "again";
        }
    }
    return "the udev rule 70-lumbus-ftdi.rules is not installed\tsudo install -m 644 "
           "packaging/udev/70-lumbus-ftdi.rules /etc/udev/rules.d/ (or install the package "
           "lumbus-tools), then sudo udevadm control --reload-rules and plug the module in "
           "again";
}

class DoctorChipTest : public ::testing::TestWithParam<ChipCase> {
protected:
    void SetUp() override {
        if (::geteuid() == 0 && ::access(kSetpriv, X_OK) != 0) {
            GTEST_SKIP() << "running as root without " << kSetpriv << " (util-linux) to run "
                         << "lumbus doctor as a user who is not root";
        }
        if (::geteuid() != 0 && (GetParam().mode & 0006) == 0) {
            // Not root: the node is this user's own file, so its owner's bits let it in.
            GTEST_SKIP() << "not root: the testbed's node cannot belong to another user";
        }
        testbed_ = umockdev_testbed_new();
        ASSERT_NE(testbed_, nullptr);
        root_ = umockdev_testbed_get_root_dir(testbed_);
    }
    void TearDown() override {
        if (testbed_ != nullptr) {
            g_object_unref(testbed_);  // removes the tree
        }
        g_free(root_);
        ::unsetenv("UMOCKDEV_DIR");
    }

    // The chip, its interface (with its driver) and, under ftdi_sio, its tty with the
    // latency timer; the node given `group` and `mode`.
    void Attach(const ChipCase& row) {
        std::string record =
            std::string("P: ") + kDevice + "\nN: bus/usb/001/002\nE: DEVNAME=" + kNode +
            "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=002\n";
        if (row.tagged) {
            record += "E: TAGS=:uaccess:\nE: CURRENT_TAGS=:uaccess:\n";
        }
        const bool exported = std::string(row.driver) == "usbip-host";
        if (exported) {
            record += "L: driver=../../../../../bus/usb/drivers/usbip-host\n";
        }
        record +=
            "A: idVendor=0403\nA: idProduct=6001\nA: busnum=1\nA: devnum=2\n"
            "A: serial=LUMBUS01\nA: product=FT232R USB UART\nA: speed=12\n"
            "A: bConfigurationValue=1\nA: bNumConfigurations=1\n"
            // The device and configuration descriptors, which libusb reads from sysfs.
            "H: descriptors=12010002000000080304016000060102030109022000010100A02D09040000"
            "02FFFFFF020705810240000007050202400000\n\n";
        record += std::string("P: ") + kDevice + "/1-1:1.0\nE: DEVTYPE=usb_interface\n" +
                  "E: SUBSYSTEM=usb\nA: bInterfaceNumber=00\n";
        if (*row.driver != '\0' && !exported) {
            record +=
                std::string("L: driver=../../../../../../bus/usb/drivers/") + row.driver + "\n";
        }
        if (std::string(row.driver) == "ftdi_sio") {
            record += std::string("\nP: ") + kDevice +
                      "/1-1:1.0/ttyUSB0\nE: SUBSYSTEM=usb-serial\nA: latency_timer=16\n";
        }
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, record.c_str(), &error))
            << (error != nullptr ? error->message : "");
        const fs::path root(root_);
        const fs::path node = root / "dev/bus/usb/001/002";
        ASSERT_TRUE(fs::exists(node));
        // The user of the run reaches the tree and umockdev's sockets, and makes its own
        // there (libusb's udev monitor), as the preload needs.
        fs::permissions(root, fs::perms::all);
        for (const auto& entry : fs::recursive_directory_iterator(root / "ioctl")) {
            fs::permissions(entry.path(), fs::perms::all);
        }
        fs::permissions(root / "ioctl", fs::perms::all);
        if (::geteuid() == 0) {
            const group* owner = ::getgrnam(row.group);
            ASSERT_NE(owner, nullptr) << row.group;
            ASSERT_EQ(::chown(node.c_str(), 0, owner->gr_gid), 0);
        }
        ASSERT_EQ(::chmod(node.c_str(), row.mode), 0);
    }

    // Runs lumbus with `words` in the testbed, as nobody when this is root; its exit status.
    std::optional<int> RunLumbus(lumbus_module::ModuleProcess& doctor,
                                 const std::vector<std::string>& words) {
        std::vector<std::string> arguments;
        std::string program = LUMBUS_CLI_PROGRAM;
        if (::geteuid() == 0) {
            arguments = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program};
            program = kSetpriv;
        }
        arguments.insert(arguments.end(), words.begin(), words.end());
        // For the child alone: this process never runs under the preload.
        ::setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
        const bool started = doctor.StartProgram(program, arguments, root_ + std::string("/none"));
        ::unsetenv("LD_PRELOAD");
        if (!started) {
            return std::nullopt;
        }
        return doctor.WaitExit();
    }

    UMockdevTestbed* testbed_ = nullptr;
    char* root_ = nullptr;
};

TEST_P(DoctorChipTest, SaysWhetherThisUserMayOpenItAndWhatHoldsIt) {
    const ChipCase& row = GetParam();
    Attach(row);
    lumbus_module::ModuleProcess doctor;
    ASSERT_EQ(RunLumbus(doctor, {"doctor"}), row.status) << doctor.ErrorOutput();
    const std::vector<std::string> lines =
        LinesOf(doctor.Lines(), "chip 1-1 (0403:6001, LUMBUS01)");
    std::vector<std::string> expected;
    for (std::string line : row.says) {
        if (const size_t at = line.find("RULE"); at != std::string::npos) {
            line.replace(at, 4, RuleReason());
        }
        expected.push_back(line);
    }
    std::vector<std::string> got;
    for (const std::string& line : lines) {
        // The verdict, then what was found and the fix, without the check's name.
        const size_t name = line.find('\t');
        const size_t finding = line.find('\t', name + 1);
        got.push_back(line.substr(0, name) + "\t" + line.substr(finding + 1));
    }
    std::string output;
    for (const std::string& line : doctor.Lines()) {
        output += line + "\n";
    }
    EXPECT_EQ(got, expected) << "the whole output:\n" << output;

    if (row.setSays != nullptr) {
        lumbus_module::ModuleProcess set;
        EXPECT_EQ(RunLumbus(set, {"set", "01"}), 1);
        EXPECT_EQ(set.ErrorOutput(), std::string("lumbus: ") + row.setSays + "\n");
    }
}

const char* const kNoSeat =
    "failure\tno permission to open its node /dev/bus/usb/001/002 (root:root 0600): udev "
    "tagged it uaccess, which gives it only to the user whose session is active on a seat, "
    "and this user has none (a remote or background login)\tlog in at the machine's seat, or "
    "give the chips to a group of this user with a udev rule of your own (GROUP=\"plugdev\", "
    "MODE=\"0660\")";
const char* const kNoDriver = "ok\tno kernel driver holds it\t";
const char* const kLatencyUnknown =
    "ok\tlatency timer: the library sets 2 ms at each open (sysfs shows it only while "
    "ftdi_sio holds the chip)\t";

INSTANTIATE_TEST_SUITE_P(
    Chips, DoctorChipTest,
    ::testing::Values(
        ChipCase{"NoPermissionNoTag",
                 false,
                 "",
                 "root",
                 0600,
                 1,
                 {"failure\tno permission to open its node /dev/bus/usb/001/002 (root:root "
                  "0600): RULE",
                  kNoDriver, kLatencyUnknown},
                 "no permission to open /dev/bus/usb/001/002, the USB node of the chip at 1-1 "
                 "(the udev rule 70-lumbus-ftdi.rules gives it); lumbus doctor says what is "
                 "missing"},
        ChipCase{"NoSeat", true, "", "root", 0600, 1, {kNoSeat, kNoDriver, kLatencyUnknown}},
        ChipCase{"NotInTheGroup",
                 false,
                 "",
                 "plugdev",
                 0660,
                 1,
                 {"failure\tno permission to open its node /dev/bus/usb/001/002 "
                  "(root:plugdev 0660): this user is not in the group plugdev\tsudo usermod -a "
                  "-G plugdev nobody, then log in again",
                  kNoDriver, kLatencyUnknown}},
        ChipCase{"Allowed",
                 true,
                 "",
                 "root",
                 0666,
                 0,
                 {"ok\tthis user may open its node /dev/bus/usb/001/002 (root:root 0666)\t",
                  kNoDriver, kLatencyUnknown}},
        ChipCase{"FtdiSioBound",
                 true,
                 "ftdi_sio",
                 "root",
                 0666,
                 0,
                 {"ok\tthis user may open its node /dev/bus/usb/001/002 (root:root 0666)\t",
                  "ok\tthe kernel's serial driver ftdi_sio holds it as /dev/ttyUSB0; opening it "
                  "detaches the driver, and closing it gives it back\t",
                  "ok\tlatency timer 16 ms under ftdi_sio; the library sets 2 ms while it has "
                  "the chip open\t"}},
        ChipCase{"ClaimedByAnotherProgram",
                 true,
                 "usbfs",
                 "root",
                 0666,
                 1,
                 {"ok\tthis user may open its node /dev/bus/usb/001/002 (root:root 0666)\t",
                  "failure\tanother program has claimed it (/proc shows this user none: another "
                  "user's, or one in another container)\tend that program, or close the module "
                  "in it",
                  kLatencyUnknown},
                 "the chip at 1-1 is busy in another program; lumbus doctor says more"},
        ChipCase{
            "ExportedOverUsbip",
            true,
            "usbip-host",
            "root",
            0666,
            1,
            {"ok\tthis user may open its node /dev/bus/usb/001/002 (root:root 0666)\t",
             "failure\tit is exported to another machine over USB/IP (usbip-host has it)\tsudo "
             "usbip unbind -b 1-1 to have it here again",
             kLatencyUnknown}}),
    [](const auto& row) { return std::string(row.param.name); });

// The virtual modules in the module folder, each as doctor finds it: one that answers and is
// free, one that another program holds (named by its process), a stopped one that does not
// answer, and the socket that a killed one left behind.
class DoctorModuleTest : public ModuleTest {
protected:
    // lumbus doctor with the test's module folder; its exit status.
    std::optional<int> RunDoctor(lumbus_module::ModuleProcess& doctor,
                                 const std::vector<std::string>& options = {}) {
        std::vector<std::string> arguments{"doctor"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        if (!doctor.StartProgram(LUMBUS_CLI_PROGRAM, arguments, folder_.Path())) {
            return std::nullopt;
        }
        return doctor.WaitExit();
    }

    std::string Socket(const std::string& serial) const {
        return folder_.Path() + "/" + lumbus_wire::SocketName(serial);
    }
};

TEST_F(DoctorModuleTest, SaysWhichModulesAnswerAndWhyTheOthersAreNotUsable) {
    TestModule free;
    ASSERT_TRUE(free.StartAttached({"--serial", "LUMBUS01"}, folder_.Path()));
    TestModule held;
    ASSERT_TRUE(held.StartAttached({"--serial", "LUMBUS02"}, folder_.Path()));
    const FT_HANDLE handle = OpenBySerial("LUMBUS02");
    ASSERT_NE(handle, nullptr);
    TestModule stopped;
    ASSERT_TRUE(stopped.StartAttached({"--serial", "LUMBUS03"}, folder_.Path()));
    TestModule killed;
    ASSERT_TRUE(killed.StartAttached({"--serial", "LUMBUS04"}, folder_.Path()));
    killed.Signal(SIGKILL);
    ASSERT_EQ(killed.WaitExit(), -SIGKILL);

    lumbus_module::ModuleProcess doctor;
    {
        test_support::StoppedModule stop(stopped);
        ASSERT_TRUE(stop.Stopped());
        ASSERT_EQ(RunDoctor(doctor), 0) << doctor.ErrorOutput();
    }
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    const std::vector<std::string> expected{
        "ok\tmodule folder\t" + folder_.Path() + " (LUMBUS_MODULE_DIR, " + user->pw_name +
            " 0700)\t",
        "ok\tmodule LUMBUS01\tanswers on " + Socket("LUMBUS01") +
            " (\"Lumbus Virtual Module\"), free to open\t",
        "warning\tmodule LUMBUS02\tanswers on " + Socket("LUMBUS02") +
            ", but is busy in another program, process " + std::to_string(::getpid()) + " (" +
            ThisCommandName() + ")\tclose it in that program",
        "warning\tmodule LUMBUS03\tdoes not answer within 350 ms on " + Socket("LUMBUS03") +
            " (a stopped lumbus-module is left out of listings)\tlet it go on (kill -CONT its "
            "process) or end it",
        "warning\tmodule LUMBUS04\tstale: nothing listens on " + Socket("LUMBUS04") +
            " (left behind by a module that was killed)\trm " + Socket("LUMBUS04"),
    };
    std::vector<std::string> got;
    for (const std::string& line : doctor.Lines()) {
        if (line.find("\tmodule ") != std::string::npos) {
            got.push_back(line);
        }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    // The busy module was asked who holds it, and was not opened by doctor.
    const std::vector<std::string> events = held.Lines();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 1);
}

// A socket in this user's folder that a program of another user serves (only root's hand
// puts it there) is not talked to, as the library does not: doctor says whose it is. The
// other side runs as nobody (setpriv), which takes root.
TEST_F(DoctorModuleTest, SaysThatAModuleOfAnotherUserIsNotUsed) {
    if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0) {
        GTEST_SKIP() << "the other side runs as nobody through " << kSetpriv
                     << ", which takes root";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // nobody's module in a folder of nobody's own, which nobody may reach.
    ASSERT_EQ(::chmod(folder_.Path().c_str(), 0711), 0);
    const std::string theirs = folder_.Path() + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    TestModule module;
    ASSERT_TRUE(module.StartProgram(kSetpriv,
                                    {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                     LUMBUS_MODULE_PROGRAM, "--headless", "--serial", "THEIRS1"},
                                    theirs));
    ASSERT_TRUE(module.Next("attached")) << module.ErrorOutput();
    const std::string name = lumbus_wire::SocketName("THEIRS1");
    ASSERT_EQ(::rename((theirs + "/" + name).c_str(), Socket("THEIRS1").c_str()), 0);
    ASSERT_EQ(::chown(Socket("THEIRS1").c_str(), ::geteuid(), ::getegid()), 0);

    lumbus_module::ModuleProcess doctor;
    ASSERT_TRUE(RunDoctor(doctor).has_value());
    ASSERT_EQ(::chmod(folder_.Path().c_str(), 0700), 0);
    EXPECT_EQ(LinesOf(doctor.Lines(), "module THEIRS1"),
              std::vector<std::string>{"warning\tmodule THEIRS1\tits socket " + Socket("THEIRS1") +
                                       " is not used: it is another user's (user id " +
                                       std::to_string(nobody->pw_uid) + ", process id " +
                                       std::to_string(module.Pid()) + ")\trm " + Socket("THEIRS1")})
        << doctor.ErrorOutput();
}

// --json: the same checks for scripts; a refused folder is a failure with its reason.
TEST_F(DoctorModuleTest, JsonHasTheSameChecksAndARefusedFolderFails) {
    TestModule module;
    ASSERT_TRUE(module.StartAttached({"--serial", "LUMBUS01"}, folder_.Path()));
    ASSERT_EQ(::chmod(folder_.Path().c_str(), 0777), 0);
    lumbus_module::ModuleProcess text;
    const std::optional<int> textStatus = RunDoctor(text);
    lumbus_module::ModuleProcess json;
    const std::optional<int> jsonStatus = RunDoctor(json, {"--json"});
    ASSERT_EQ(::chmod(folder_.Path().c_str(), 0700), 0);
    ASSERT_TRUE(textStatus.has_value());
    EXPECT_EQ(jsonStatus, textStatus);
    const std::string folder = "module folder\t" + folder_.Path() + " (LUMBUS_MODULE_DIR, ";
    const std::vector<std::string> lines = text.Lines();
    const auto refused = std::ranges::find_if(
        lines, [&](const std::string& line) { return line.starts_with("failure\t" + folder); });
    ASSERT_NE(refused, lines.end());
    EXPECT_TRUE(refused->ends_with(
        " 0777): refused, so no virtual module is listed: the module "
        "folder " +
        folder_.Path() + " is writable by other users\tchmod 700 " + folder_.Path() +
        " if it is this user's, else set LUMBUS_MODULE_DIR to a "
        "folder of this user's own"))
        << *refused;

    ASSERT_EQ(json.Lines().size(), 1u);
    const QJsonObject whole =
        QJsonDocument::fromJson(QByteArray::fromStdString(json.Lines()[0])).object();
    const QJsonArray checks = whole["checks"].toArray();
    ASSERT_EQ(static_cast<size_t>(checks.size()), text.Lines().size());
    for (qsizetype i = 0; i < checks.size(); ++i) {
        const QJsonObject check = checks[i].toObject();
        EXPECT_EQ(check["verdict"].toString() + "\t" + check["check"].toString() + "\t" +
                      check["finding"].toString() + "\t" + check["fix"].toString(),
                  QString::fromStdString(text.Lines()[static_cast<size_t>(i)]));
    }
    EXPECT_EQ(whole["usable"].toBool(), *textStatus == 0);
}

}  // namespace
}  // namespace module_test
