// The back end of real FTDI chips, reached through libftdi1 (and libusb beneath it).
//
// Every enumeration and every open device has its own libftdi context, and so its own
// libusb context: libusb learns of chips plugged in later only through udev's events,
// which a machine without udevd never sends, while a new context scans the bus afresh.
#include <ftdi.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backend.h"
#include "cause.h"
#include "ftdi_codes.h"
#include "holders.h"

namespace d2xx {
namespace {

using namespace std::chrono_literals;
using ftdi::Call;
using ftdi::MapError;
using Clock = std::chrono::steady_clock;

// The chip sends what it has received when its buffer fills or when the latency timer
// runs out. Its default of 16 ms would make every one-byte round trip wait for it.
constexpr unsigned char kLatencyTimerMs = 2;
// Bound of one bulk write and of the control requests (reset, purge, latency timer).
constexpr std::chrono::milliseconds kUsbWriteTimeout = 1000ms;
// How long a listing waits for the chips' strings, every chip asked at once. A chip answers
// a string request within a few milliseconds; one that has not answered by then is listed
// with empty strings, as one whose strings cannot be read.
constexpr std::chrono::milliseconds kStringsTimeout = 150ms;
// How long the requests still waiting at that point may take to come back cancelled. The
// kernel gives a cancelled request back at once; this only keeps the wait bounded.
constexpr std::chrono::milliseconds kCancelLimit = 1000ms;
// Bytes handed to the chip per bulk write: at the 9600 baud that opening sets, 512 bytes
// leave the chip in about 0.55 s, well within kUsbWriteTimeout.
constexpr uint32_t kWritePiece = 512;

// FT_OK for a call's non-negative result, else the status its error maps to.
FT_STATUS StatusOf(Call call, int result) {
    return result < 0 ? MapError(call, result) : FT_STATUS{FT_OK};
}

// What libusb calls its error: "LIBUSB_ERROR_ACCESS: Access denied (insufficient
// permissions)".
std::string UsbWords(int code) {
    return std::string(libusb_error_name(code)) + ": " + libusb_strerror(code);
}

// The usbfs node of a chip, through which libusb opens it.
std::string NodeOf(libusb_device* device) {
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u",
                  unsigned{libusb_get_bus_number(device)},
                  unsigned{libusb_get_device_address(device)});
    return node;
}

// The one wording of a chip that this user may not open; lumbus doctor says what to do.
std::string PermissionCause(const std::string& chip, const std::string& node) {
    return "no permission to open " + node + ", the USB node of " + chip +
           " (the udev rule 70-lumbus-ftdi.rules gives it); lumbus doctor says what is "
           "missing";
}

// A chip whose interface a program has claimed through usbfs, with the program where /proc
// tells it (only this user's processes, unless root).
std::string ClaimedCause(const std::string& chip, const std::string& node) {
    const std::string holders = lumbus_posix::HolderWords(lumbus_posix::ProcessesHolding(node));
    return BusyCause(chip, holders.empty() ? "" : holders + " has claimed it");
}

struct ContextFree {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};
using Context = std::unique_ptr<ftdi_context, ContextFree>;

struct DeviceListFree {
    void operator()(ftdi_device_list* list) const { ftdi_list_free2(list); }
};
using DeviceList = std::unique_ptr<ftdi_device_list, DeviceListFree>;

// A context of its own; null when libusb cannot start (no USB subsystem, as in a container
// without /dev/bus/usb), which leaves no chip to reach.
Context NewContext() {
    Context context(ftdi_new());
    if (context) {
        context->usb_write_timeout = static_cast<int>(kUsbWriteTimeout.count());
    }
    return context;
}

// The chips of the usual FTDI product ids (0403:6001, 6010, 6011, 6014, 6015) into *list;
// when libusb cannot enumerate the bus, none and the status that failure maps to.
FT_STATUS FindChips(ftdi_context* context, DeviceList* list) {
    ftdi_device_list* found = nullptr;
    const int count = ftdi_usb_find_all(context, &found, 0, 0);
    // On failure the list holds what was found before it; it is freed all the same.
    list->reset(found);
    if (count < 0) {
        list->reset();
        return MapError(Call::FindAll, count);
    }
    return FT_OK;
}

// Where a chip sits: bus number, then the port numbers from the root hub down.
std::vector<int> PlaceOf(libusb_device* device) {
    std::array<uint8_t, 8> ports{};  // USB allows at most 7 tiers below the root
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    std::vector<int> place{libusb_get_bus_number(device)};
    for (int i = 0; i < depth; ++i) {
        place.push_back(ports[static_cast<size_t>(i)]);
    }
    return place;
}

// The kernel's name of the device at `place`: "1-1.4" for bus 1, port 4 of the hub on port 1.
std::string SysfsName(const std::vector<int>& place) {
    std::string name = std::to_string(place.front());
    for (size_t i = 1; i < place.size(); ++i) {
        name += (i == 1 ? '-' : '.');
        name += std::to_string(place[i]);
    }
    return name;
}

// The place plus the bus address, which a chip plugged in again gets anew: a handle to a
// chip that was pulled out never stands for the chip that comes back.
std::string KeyOf(libusb_device* device) {
    return SysfsName(PlaceOf(device)) + '@' + std::to_string(libusb_get_device_address(device));
}

// A string descriptor as libusb's ASCII reading gives it: each UTF-16 unit below 0x80 as
// it is, every other one as '?'; empty when the reply is not a whole string descriptor.
std::string AsciiOf(const unsigned char* reply, int length) {
    if (length < 2 || reply[0] > length || reply[1] != LIBUSB_DT_STRING) {
        return {};
    }
    std::string text;
    for (int i = 2; i + 1 < reply[0]; i += 2) {
        const unsigned unit = reply[i] | (unsigned{reply[i + 1]} << 8);
        text += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return text;
}

// The serial numbers and descriptions of the chips of one listing, read as libusb reads a
// string (the first language of the chip's language table, then the string in it), but
// every chip at once through libusb's asynchronous transfers and all within one deadline,
// so that chips that do not answer cost one time-out in all.
class StringReads {
public:
    explicit StringReads(libusb_context* usb) : usb_(usb) {}
    // Frees the transfers and closes the chips; leaks them when requests were never given
    // back (Finish returned false), as the kernel may still write into them.
    ~StringReads() {
        if (pending_ > 0) {
            return;
        }
        for (Request& request : requests_) {
            libusb_free_transfer(request.transfer);
        }
        for (const Chip& chip : chips_) {
            libusb_close(chip.handle);
        }
    }
    StringReads(const StringReads&) = delete;
    StringReads& operator=(const StringReads&) = delete;

    // Starts reading the strings of `device` into *serial and *description. A string that
    // cannot be read stays empty: no permission on the device node, no such string, or no
    // answer in time.
    void Add(libusb_device* device, std::string* serial, std::string* description) {
        libusb_device_descriptor descriptor{};
        // The descriptor is cached: reading it always succeeds (libusb 1.0.16 on).
        libusb_get_device_descriptor(device, &descriptor);
        libusb_device_handle* handle = nullptr;
        if (descriptor.iSerialNumber == 0 && descriptor.iProduct == 0) {
            return;
        }
        if (const int rc = libusb_open(device, &handle); rc < 0) {
            // Listed all the same, with empty strings; the open will say why.
            Debug("the strings of the chip at " + NodeOf(device) +
                  " cannot be read: libusb_open: " + UsbWords(rc));
            return;
        }
        Chip& chip = chips_.emplace_back(
            Chip{handle, {descriptor.iSerialNumber, serial}, {descriptor.iProduct, description}});
        Submit(chip, 0, 0, nullptr);
    }

    // Waits until every string is read or `deadline` has passed, then cancels the requests
    // still waiting. False when those are not given back within kCancelLimit.
    bool Finish(Clock::time_point deadline) {
        while (pending_ > 0 && Clock::now() < deadline) {
            timeval wait = Timeval(deadline - Clock::now());
            libusb_handle_events_timeout_completed(usb_, &wait, nullptr);
        }
        // What came back by the deadline counts, however late this thread looks for it.
        late_ = true;
        timeval now{};
        libusb_handle_events_timeout_completed(usb_, &now, nullptr);
        for (Request& request : requests_) {
            if (request.waiting) {
                libusb_cancel_transfer(request.transfer);
            }
        }
        const Clock::time_point limit = Clock::now() + kCancelLimit;
        while (pending_ > 0 && Clock::now() < limit) {
            timeval wait = Timeval(limit - Clock::now());
            libusb_handle_events_timeout_completed(usb_, &wait, nullptr);
        }
        return pending_ == 0;
    }

private:
    // The size of the longest string descriptor, as libusb asks for it.
    static constexpr uint16_t kStringSize = 255;
    // The start of the language table: its header and the first language.
    static constexpr uint16_t kLanguagesSize = 4;

    struct Wanted {
        uint8_t index;      // the string's index; 0: the chip has no such string
        std::string* text;  // where it goes
    };
    struct Chip {
        libusb_device_handle* handle;
        Wanted serial;
        Wanted description;
    };
    struct Request {
        StringReads* reads;
        Chip* chip;
        std::string* text;  // null: the language table
        libusb_transfer* transfer;
        bool waiting;  // submitted and not yet given back
        std::array<unsigned char, LIBUSB_CONTROL_SETUP_SIZE + kStringSize> buffer;
    };

    static timeval Timeval(Clock::duration wait) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
            std::max(wait, Clock::duration::zero()));
        return {static_cast<time_t>(us.count() / 1000000),
                static_cast<suseconds_t>(us.count() % 1000000)};
    }

    // Asks the chip for string `index` in `language`; the language table when `text` is
    // null. Requests are never timed by libusb, which would drop a reply that came back
    // just as the time-out was handled; Finish cancels them at the deadline instead.
    void Submit(Chip& chip, uint8_t index, uint16_t language, std::string* text) {
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (transfer == nullptr) {
            return;
        }
        Request& request = requests_.emplace_back(Request{this, &chip, text, transfer, false, {}});
        libusb_fill_control_setup(request.buffer.data(), LIBUSB_ENDPOINT_IN,
                                  LIBUSB_REQUEST_GET_DESCRIPTOR,
                                  static_cast<uint16_t>((LIBUSB_DT_STRING << 8) | index), language,
                                  text == nullptr ? kLanguagesSize : kStringSize);
        libusb_fill_control_transfer(transfer, chip.handle, request.buffer.data(),
                                     &StringReads::Done, &request, 0);
        if (libusb_submit_transfer(transfer) == 0) {
            request.waiting = true;
            ++pending_;
        }
    }

    static void LIBUSB_CALL Done(libusb_transfer* transfer) {
        Request& request = *static_cast<Request*>(transfer->user_data);
        request.waiting = false;
        --request.reads->pending_;
        if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
            request.reads->Take(request);
        }
    }

    // A reply that came back whole: a string, or the language table, whose first language
    // the chip's strings are then asked in.
    void Take(const Request& request) {
        const unsigned char* reply = libusb_control_transfer_get_data(request.transfer);
        const int length = request.transfer->actual_length;
        if (request.text != nullptr) {
            *request.text = AsciiOf(reply, length);
            return;
        }
        if (late_ || length != kLanguagesSize || reply[0] < kLanguagesSize ||
            reply[1] != LIBUSB_DT_STRING) {
            return;
        }
        const auto language = static_cast<uint16_t>(reply[2] | (reply[3] << 8));
        for (const Wanted& wanted : {request.chip->serial, request.chip->description}) {
            if (wanted.index != 0) {
                Submit(*request.chip, wanted.index, language, wanted.text);
            }
        }
    }

    libusb_context* usb_;
    std::deque<Chip> chips_;        // a deque keeps the addresses the requests hold
    std::deque<Request> requests_;  // likewise for the transfers' user data
    int pending_ = 0;               // requests submitted and not yet given back
    bool late_ = false;             // past the deadline: no further requests
};

// Whether the chip is another's: some process has claimed its first interface through usbfs
// (the kernel then names usbfs as the interface's driver), or the chip is exported to
// another machine (USB/IP's usbip-host is then the driver of the whole device, and the
// interface has none). Unknown (no sysfs) counts as free. The cause is empty for the
// layer's own words.
struct Holder {
    bool held = false;
    std::string cause;
};

Holder HolderOf(const std::string& sysfsName) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path device = fs::path("/sys/bus/usb/devices") / sysfsName;
    const auto driverOf = [](const fs::path& path) {
        std::error_code linkError;
        const fs::path driver = fs::read_symlink(path / "driver", linkError);
        return linkError ? std::string() : driver.filename().string();
    };
    if (driverOf(device) == "usbip-host") {
        // The kernel's copy of the serial string: the chip's own strings are not read
        // while usbip-host has it.
        std::string serial;
        std::ifstream file(device / "serial");
        std::getline(file, serial);
        const std::string name =
            serial.empty() ? "the chip at " + sysfsName : "the module " + serial;
        return {true, name + " is exported to another machine over USB/IP (usbip-host has it)"};
    }
    for (fs::directory_iterator it(device, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Interfaces are named "<device>:<configuration>.<interface>".
        if (name.starts_with(sysfsName + ':') && name.ends_with(".0") &&
            driverOf(it->path()) == "usbfs") {
            return {true, {}};
        }
    }
    return {};
}

class FtdiPort final : public Port {
public:
    FtdiPort(Context context, uint32_t id, std::string serial, std::string description,
             std::string name)
        : context_(std::move(context)),
          id_(id),
          serial_(std::move(serial)),
          description_(std::move(description)),
          name_(std::move(name)) {}
    ~FtdiPort() override { Close(); }
    FtdiPort(const FtdiPort&) = delete;
    FtdiPort& operator=(const FtdiPort&) = delete;

    FT_STATUS Reset() override {
        return Checked(Call::Reset, "ftdi_usb_reset", ftdi_usb_reset(context_.get()));
    }

    FT_STATUS Purge(uint32_t mask) override {
        // The tc*flush calls name the buffers as the host sees them; the older
        // ftdi_usb_purge_* calls have receive and transmit swapped.
        const bool rx = (mask & FT_PURGE_RX) != 0;
        const bool tx = (mask & FT_PURGE_TX) != 0;
        int rc = 0;
        if (rx && tx) {
            rc = ftdi_tcioflush(context_.get());
        } else if (rx) {
            rc = ftdi_tciflush(context_.get());
        } else if (tx) {
            rc = ftdi_tcoflush(context_.get());
        }
        return Checked(Call::Flush, "purging", rc);
    }

    // The write time-out ends the write between pieces, with the short count; a piece
    // itself may take up to kUsbWriteTimeout.
    FT_STATUS Write(const uint8_t* data, uint32_t count, uint32_t* written,
                    std::chrono::milliseconds timeout) override {
        *written = 0;
        // The time-out bounds a stall, not the whole write: it is counted from the last
        // piece that the chip took, and ends the write between two pieces.
        Clock::time_point deadline = Clock::now() + timeout;
        while (*written < count) {
            if (*written > 0 && Clock::now() >= deadline) {
                return FT_OK;
            }
            const uint32_t piece = std::min(count - *written, kWritePiece);
            const int rc =
                ftdi_write_data(context_.get(), data + *written, static_cast<int>(piece));
            if (rc < 0) {
                return UsbFailed("ftdi_write_data", rc);
            }
            if (rc > 0) {
                deadline = Clock::now() + timeout;
            }
            *written += static_cast<uint32_t>(rc);
        }
        return FT_OK;
    }

    FT_STATUS Read(uint8_t* data, uint32_t count, uint32_t* got,
                   std::chrono::milliseconds timeout) override {
        *got = 0;
        const Clock::time_point deadline = Clock::now() + timeout;
        while (*got < count) {
            // Each bulk read waits at most until the deadline (libusb takes 0 as "forever").
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            context_->usb_read_timeout =
                static_cast<int>(std::clamp<int64_t>(left.count(), 1, INT_MAX));
            const int rc = ftdi_read_data(context_.get(), data + *got, ReadSize(count - *got));
            if (rc > 0) {
                *got += static_cast<uint32_t>(rc);
                continue;
            }
            // A chip with nothing to send answers with its status bytes alone (0 bytes) each
            // latency period; an emulated one may answer nothing until the bulk read times out.
            if (rc < 0 && rc != LIBUSB_ERROR_TIMEOUT) {
                return UsbFailed("ftdi_read_data", rc);
            }
            if (Clock::now() >= deadline) {
                break;
            }
        }
        return FT_OK;
    }

    // What libftdi holds of the last bulk read: a read takes that without going to the chip.
    // What is still in the chip itself only a bulk read can tell, which waits for the chip's
    // latency timer, so it is not counted.
    // A chip that has left the bus says so here, as a read would: the kernel answers the
    // question of which driver holds its interface (a request on the open USB node, no
    // transfer on the bus) with "no device" once it has gone.
    FT_STATUS QueueStatus(uint32_t* waiting) override {
        if (libusb_kernel_driver_active(context_->usb_dev, context_->interface) ==
            LIBUSB_ERROR_NO_DEVICE) {
            return FT_IO_ERROR;
        }
        *waiting = context_->readbuffer_remaining;
        return FT_OK;
    }

    FT_STATUS Info(uint32_t* type, uint32_t* id, std::string* serial,
                   std::string* description) override {
        *type = ftdi::DeviceTypeOf(context_->type);
        *id = id_;
        *serial = serial_;
        *description = description_;
        return FT_OK;
    }

    // Releasing the interface gives the chip back to the kernel's serial driver, if it had
    // it. A chip that has gone cannot be released, yet its handle and context are freed all
    // the same, so closing always succeeds. A second close (the destructor's, after the
    // driver's) finds nothing left to do.
    FT_STATUS Close() override {
        if (context_) {
            ftdi_usb_close(context_.get());
            context_.reset();
        }
        return FT_OK;
    }

private:
    // The status of a libftdi call's result; its failure says libftdi's words.
    FT_STATUS Checked(Call call, const char* what, int rc) {
        if (rc < 0) {
            SetLastCause(name_ + ": " + what + ": " + ftdi_get_error_string(context_.get()));
        }
        return StatusOf(call, rc);
    }

    // A transfer that libusb failed (libftdi passes its code on); a chip off the bus has gone.
    FT_STATUS UsbFailed(const char* what, int rc) {
        if (rc == LIBUSB_ERROR_NO_DEVICE) {
            SetLastCause(name_ + " has gone (" + what + ": " + UsbWords(rc) + ")");
        } else if (rc >= LIBUSB_ERROR_OTHER) {
            SetLastCause(name_ + ": " + what + ": " + UsbWords(rc));
        } else {
            SetLastCause(name_ + ": " + what + ": " + ftdi_get_error_string(context_.get()));
        }
        return MapError(Call::Usb, rc);
    }

    // How many bytes to ask libftdi for. ftdi_read_data drops what it has gathered when a
    // later bulk read in the same call fails (a time-out included), so a call that may go to
    // the chip asks for one byte: the rest of that bulk read stays in libftdi's buffer and
    // the next call takes it from there without going to the chip.
    int ReadSize(uint32_t wanted) const {
        const uint32_t buffered = context_->readbuffer_remaining;
        const uint32_t size = buffered > 0 ? std::min(wanted, buffered) : 1;
        return static_cast<int>(size);
    }

    Context context_;  // null once closed; no call but Close comes then
    uint32_t id_;      // vendor id in the high 16 bits, product id in the low
    std::string serial_;
    std::string description_;
    std::string name_;  // in causes: "the chip LUMBUS01 at 1-1.4"
};

// How causes name a chip: by its serial number when it has one, and by its place.
std::string ChipName(const std::string& serial, const std::string& place) {
    return serial.empty() ? "the chip at " + place : "the chip " + serial + " at " + place;
}

class FtdiBackend final : public Backend {
private:
    // Why ftdi_usb_open_dev failed with `rc` on `chip`, called `name`. libftdi keeps only
    // its own words for a failed libusb_open (-4), so the open is tried once more for
    // libusb's code; a claim that failed (-5) looks for the program that holds the chip.
    static std::string OpenFailure(ftdi_context* context, libusb_device* chip,
                                   const std::string& name, int rc) {
        const std::string node = NodeOf(chip);
        const std::string words =
            std::string("ftdi_usb_open_dev: ") + ftdi_get_error_string(context);
        if (rc == -4) {
            libusb_device_handle* handle = nullptr;
            const int usb = libusb_open(chip, &handle);
            if (usb == 0) {
                libusb_close(handle);
                return name + ": " + words;
            }
            if (usb == LIBUSB_ERROR_ACCESS) {
                return PermissionCause(name, node);
            }
            if (usb == LIBUSB_ERROR_NO_DEVICE) {
                return name + " has gone (libusb_open: " + UsbWords(usb) + ")";
            }
            return name + ": libusb_open: " + UsbWords(usb);
        }
        if (rc == -5) {
            return ClaimedCause(name, node);
        }
        if (rc == -8) {
            return name +
                   ": the kernel's serial driver (ftdi_sio) cannot be detached from it: " + words;
        }
        return name + ": " + words;
    }

public:
    FT_STATUS List(std::vector<Listing>* devices) override {
        devices->clear();
        Context context = NewContext();
        if (!context) {
            return FT_OK;  // no USB subsystem: no chips, and no failure
        }
        DeviceList chips;
        if (const FT_STATUS status = FindChips(context.get(), &chips); status != FT_OK) {
            SetLastCause(std::string("libusb cannot list the USB devices: ftdi_usb_find_all: ") +
                         ftdi_get_error_string(context.get()));
            return status;
        }
        std::deque<std::pair<std::vector<int>, Listing>> found;  // keeps the strings' places
        {
            StringReads strings(context->usb_ctx);
            for (ftdi_device_list* chip = chips.get(); chip != nullptr; chip = chip->next) {
                auto& [place, listing] = found.emplace_back(PlaceOf(chip->dev), Listing{});
                listing.key = KeyOf(chip->dev);
                Holder holder = HolderOf(SysfsName(place));
                listing.busy = holder.held;
                listing.busyCause = std::move(holder.cause);
                // Who claimed a chip is looked up in /proc only for an open of it (and here
                // when asked to say so), not at every listing: this program's own chip is
                // listed claimed while it has it open.
                if (DebugOn()) {
                    const std::string node = NodeOf(chip->dev);
                    std::string line = "chip at " + SysfsName(place) + " (" + node + ")";
                    if (listing.busy) {
                        line += ": " + (listing.busyCause.empty()
                                            ? ClaimedCause(ChipName({}, SysfsName(place)), node)
                                            : listing.busyCause);
                    }
                    Debug(line);
                }
                strings.Add(chip->dev, &listing.serial, &listing.description);
            }
            if (!strings.Finish(Clock::now() + kStringsTimeout)) {
                // Requests that the kernel never gave back hold on to the context and the
                // chips: they are left, never freed. What was read is read.
                (void)chips.release();
                (void)context.release();
            }
        }
        // libusb gives no order of its own; the place on the bus gives a stable one.
        std::ranges::sort(found, {}, &std::pair<std::vector<int>, Listing>::first);
        for (auto& [place, listing] : found) {
            devices->push_back(std::move(listing));
        }
        return FT_OK;
    }

    FT_STATUS Open(const Listing& device, std::unique_ptr<Port>* port) override {
        Context context = NewContext();
        if (!context) {
            return FT_DEVICE_NOT_FOUND;
        }
        // Releasing the interface on close attaches ftdi_sio again, so /dev/ttyUSB* returns.
        context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
        // A bus that cannot be enumerated now has no chip to open.
        DeviceList chips;
        (void)FindChips(context.get(), &chips);
        libusb_device* chip = nullptr;
        for (ftdi_device_list* c = chips.get(); c != nullptr && chip == nullptr; c = c->next) {
            if (KeyOf(c->dev) == device.key) {
                chip = c->dev;
            }
        }
        if (chip == nullptr) {
            return FT_DEVICE_NOT_FOUND;
        }
        if (device.busy) {
            // Claimed by another program when listed: its claim is left alone.
            SetLastCause(!device.busyCause.empty()
                             ? device.busyCause
                             : ClaimedCause(ChipName({}, SysfsName(PlaceOf(chip))), NodeOf(chip)));
            return FT_DEVICE_NOT_OPENED;
        }
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(chip, &descriptor);  // cached: always succeeds
        const std::string name = ChipName(device.serial, SysfsName(PlaceOf(chip)));
        // The handle keeps its own reference to the device; the list may go.
        if (const int rc = ftdi_usb_open_dev(context.get(), chip); rc < 0) {
            SetLastCause(OpenFailure(context.get(), chip, name, rc));
            return MapError(Call::OpenDev, rc);
        }
        chips.reset();
        if (const int rc = ftdi_set_latency_timer(context.get(), kLatencyTimerMs); rc < 0) {
            SetLastCause(name +
                         ": ftdi_set_latency_timer: " + ftdi_get_error_string(context.get()));
            ftdi_usb_close(context.get());
            return MapError(Call::SetLatency, rc);
        }
        const uint32_t id = (uint32_t{descriptor.idVendor} << 16) | descriptor.idProduct;
        *port = std::make_unique<FtdiPort>(std::move(context), id, device.serial,
                                           device.description, name);
        return FT_OK;
    }
};

}  // namespace

std::shared_ptr<Backend> MakeFtdiBackend() {
    return std::make_shared<FtdiBackend>();
}

}  // namespace d2xx
