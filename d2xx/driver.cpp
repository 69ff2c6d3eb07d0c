// The D2XX calls over the back ends: one merged device list, a table of opaque handles that
// every call checks, and the rules all back ends keep (text sizes, a device held open here is
// neither listed by index nor opened twice, the per-handle read time-out).
//
// Locking: listMutex (back ends, snapshot; held across an open so that no device is opened
// twice) is taken before tableMutex (the handle table). A device's callMutex serialises the
// calls on its handle and is never held while the other two are taken. The traces
// (tracing.h) have locks of their own, taken last.
//
// Fork: the driver's handlers take listMutex, tableMutex and the traces' lock, in that
// order, before a fork (so a fork waits for a listing or an open under way in another
// thread), and let go of them after it. In the child every handle of the parent is
// invalid: its device's descriptors are closed there without a word to the device, and the
// device itself is kept, untouched, since a thread that the child does not have may hold
// its callMutex.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "cause.h"
#include "lumbus/d2xx.h"
#include "tracing.h"

namespace d2xx {
namespace {

constexpr std::chrono::milliseconds kDefaultReadTimeout{FT_DEFAULT_READ_TIMEOUT_MS};
constexpr std::chrono::milliseconds kDefaultWriteTimeout{FT_DEFAULT_WRITE_TIMEOUT_MS};

// The texts of the statuses FT_OK to FT_OTHER_ERROR, in their order (the spellings are the
// ones programs have always shown).
constexpr const char* kStatusTexts[] = {
    "OK",
    "Invalid Handle",
    "Device Not Found",
    "Device Not Opened",
    "IO Error",
    "Insufficient Resources",
    "Invalid Parameter",
    "Invalid Baud Rate",
    "Device Not Opend For Erase",
    "Device Not Opend For Write",
    "Failed to Write Device",
    "EEPROM Read Failed",
    "EEPROM Write Failed",
    "EEPROM Erase Failed",
    "EEPROM Not Present",
    "EEPROM Not Programmed",
    "Invalid Args",
    "Other Error",
};
static_assert(std::size(kStatusTexts) == FT_OTHER_ERROR + 1);

// 0x00MMmmpp from the library's major, minor and patch number (the build defines them).
constexpr uint32_t VersionWord(uint32_t major, uint32_t minor, uint32_t patch) {
    return major << 16 | minor << 8 | patch;
}
constexpr uint32_t kLibraryVersion = VersionWord(LUMBUS_D2XX_VERSION_NUMBERS);

// One device of the merged list: its back end and what that back end listed.
struct Entry {
    std::shared_ptr<Backend> backend;
    Listing listing;
};

// The state behind one handle.
struct OpenDevice {
    std::shared_ptr<Backend> backend;  // with key: which device this is
    std::string key;
    std::mutex callMutex;        // serialises the calls; guards port and the time-outs
    std::unique_ptr<Port> port;  // null once closed
    std::chrono::milliseconds readTimeout = kDefaultReadTimeout;
    std::chrono::milliseconds writeTimeout = kDefaultWriteTimeout;
    std::string traceName;  // the scope's name in a trace: the serial number, or the index
    std::string name;       // in causes: "the module LUMBUS01", "the module at index 2"
    HandleTrace trace;      // guarded by callMutex
    bool closing = false;   // guarded by tableMutex: FT_Close has begun, no call may start
};

struct State {
    std::mutex listMutex;  // guards backends, backendsSet, snapshot, snapshotTaken
    std::vector<std::shared_ptr<Backend>> backends;
    bool backendsSet = false;     // false: DefaultBackends() at the next use
    std::vector<Entry> snapshot;  // taken by the count query, used by the index calls
    bool snapshotTaken = false;

    std::mutex tableMutex;  // guards handles, nextId and OpenDevice::closing
    std::map<uintptr_t, std::shared_ptr<OpenDevice>> handles;
    uintptr_t nextId = 1;  // handle values are never reused, so a stale one stays invalid
};

void BeforeFork();
void AfterForkInParent();
void AfterForkInChild();

// Never destroyed: a thread still calling the driver while the process exits finds it intact.
State& S() {
    static State* const state = [] {
        // The traces' handlers first, so that the driver's, registered after them, run
        // before theirs at a fork: the driver's locks come before the traces' (see above).
        HandleForkOfTraces();
        ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
        return new State;
    }();
    return *state;
}

// The parent's devices, kept by a child made by fork (see AfterForkInChild); the child's
// thread only. Reachable, so that a leak checker does not count them.
std::vector<std::shared_ptr<OpenDevice>>* forkOrphans = nullptr;

void BeforeFork() {
    State& s = S();
    s.listMutex.lock();
    s.tableMutex.lock();
    LockTracesForFork();
}

void AfterForkInParent() {
    State& s = S();
    UnlockTracesAfterFork();
    s.tableMutex.unlock();
    s.listMutex.unlock();
}

void AfterForkInChild() {
    State& s = S();
    if (forkOrphans == nullptr) {
        forkOrphans = new std::vector<std::shared_ptr<OpenDevice>>;
    }
    for (auto& [id, device] : s.handles) {
        if (device->port) {
            device->port->ForgetInChild();
        }
        forkOrphans->push_back(std::move(device));
    }
    s.handles.clear();
    UnlockTracesAfterFork();
    s.tableMutex.unlock();
    s.listMutex.unlock();
}

enum class Keep { Nothing, Cause };

// A C interface lets no exception out. Each call begins with no cause (cause.h), but for
// the questions about the call before.
template <Keep keep = Keep::Nothing, typename Body>
FT_STATUS Guarded(Body&& body) noexcept {
    if constexpr (keep == Keep::Nothing) {
        ClearLastCause();
    }
    try {
        return body();
    } catch (const std::bad_alloc&) {
        try {
            SetLastCause("out of memory");
        } catch (...) {
        }
        return FT_INSUFFICIENT_RESOURCES;
    } catch (...) {
        return FT_OTHER_ERROR;
    }
}

// `text` as a client sees it in a buffer of `size` bytes: up to its first NUL, at most
// size - 1 bytes.
std::string Cut(const std::string& text, size_t size) {
    const size_t end = std::min({text.find('\0'), text.size(), size - 1});
    return text.substr(0, end);
}

void CopyCut(const std::string& text, char* out, size_t size) {
    const std::string cut = Cut(text, size);
    std::memcpy(out, cut.data(), cut.size());
    out[cut.size()] = '\0';
}

// How causes name the device of a listing: by its serial number, else by its index.
std::string NameOf(const Listing& listing, size_t index) {
    const std::string serial = Cut(listing.serial, FT_SERIAL_NUMBER_SIZE);
    return serial.empty() ? "the module at index " + std::to_string(index) : "the module " + serial;
}

// The causes of an open refused before the back end is asked (listMutex held).

FT_STATUS RefuseHeld(const std::string& name) {
    SetLastCause(name + " is open already in this program");
    return FT_DEVICE_NOT_OPENED;
}

// listMutex held.
const std::vector<std::shared_ptr<Backend>>& Backends(State& s) {
    if (!s.backendsSet) {
        s.backends = DefaultBackends();
        s.backendsSet = true;
    }
    return s.backends;
}

// Why the back ends' last listings left out every device of theirs (a refused module
// folder), joined; empty when none did. listMutex held.
std::string FolderProblems(State& s) {
    std::string problems;
    for (const auto& backend : Backends(s)) {
        const std::string problem = backend->Problem();
        if (!problem.empty()) {
            problems += (problems.empty() ? "" : "; ") + problem;
        }
    }
    return problems;
}

// "no virtual module can be listed: " and FolderProblems, when there are any: what a
// cause adds when the listing it rests on left out every virtual module. listMutex held.
std::string FolderWords(State& s) {
    const std::string problems = FolderProblems(s);
    return problems.empty() ? problems : "no virtual module can be listed: " + problems;
}

// Why the back ends' last listings left out a device with the serial number `wanted` that
// they found (see Backend::LeftOutByList); empty when none did. listMutex held.
std::string LeftOutCause(State& s, const std::string& wanted) {
    for (const auto& backend : Backends(s)) {
        for (const Backend::LeftOut& device : backend->LeftOutByList()) {
            if (Cut(device.serial, FT_SERIAL_NUMBER_SIZE) == wanted) {
                return device.why;
            }
        }
    }
    return {};
}

// " (the listing has 2)", and why no virtual module is in it when that is why: the
// end of a cause that says that a device was not found. listMutex held.
std::string NotFoundWords(State& s, size_t listed) {
    std::string words = " (the listing has " + std::to_string(listed) + ")";
    if (const std::string folder = FolderWords(s); !folder.empty()) {
        words += "; " + folder;
    }
    return words;
}

FT_STATUS NoIndex(State& s, size_t index) {
    SetLastCause("no module at index " + std::to_string(index) +
                 NotFoundWords(s, s.snapshot.size()));
    return FT_DEVICE_NOT_FOUND;
}

// The devices of all back ends in order. listMutex held.
FT_STATUS ListAll(State& s, std::vector<Entry>* out) {
    out->clear();
    for (const auto& backend : Backends(s)) {
        std::vector<Listing> devices;
        const FT_STATUS status = backend->List(&devices);
        if (status != FT_OK) {
            return status;
        }
        for (auto& device : devices) {
            out->push_back({backend, std::move(device)});
        }
    }
    // A listing that leaves every virtual module out says why, though it succeeds.
    if (std::string folder = FolderWords(s); !folder.empty()) {
        SetLastCause(std::move(folder));
    }
    return FT_OK;
}

// listMutex held.
FT_STATUS EnsureSnapshot(State& s) {
    if (s.snapshotTaken) {
        return FT_OK;
    }
    std::vector<Entry> all;
    const FT_STATUS status = ListAll(s, &all);
    if (status == FT_OK) {
        s.snapshot = std::move(all);
        s.snapshotTaken = true;
    }
    return status;
}

bool HeldOpen(State& s, const Entry& entry) {
    std::lock_guard lock(s.tableMutex);
    return std::any_of(s.handles.begin(), s.handles.end(), [&](const auto& item) {
        return item.second->backend == entry.backend && item.second->key == entry.listing.key;
    });
}

// listMutex held, so that no other thread opens the same device meanwhile. `index` is the
// entry's place in its list, which names the device's scope in a trace when it has no
// serial number.
FT_STATUS OpenEntry(State& s, const Entry& entry, size_t index, FT_HANDLE* handle) {
    const std::string name = NameOf(entry.listing, index);
    if (HeldOpen(s, entry)) {
        return RefuseHeld(name);
    }
    // A device listed busy goes to its back end all the same: it can say who holds it, and
    // opens it when it has been let go since the listing.
    std::unique_ptr<Port> port;
    const FT_STATUS status = entry.backend->Open(entry.listing, &port);
    if (status != FT_OK) {
        if (status == FT_DEVICE_NOT_FOUND) {
            SetLastCauseIfNone(name + " has gone since it was listed");
        } else if (status == FT_DEVICE_NOT_OPENED && entry.listing.busy) {
            SetLastCauseIfNone(entry.listing.busyCause.empty() ? BusyCause(name, {})
                                                               : entry.listing.busyCause);
        }
        return status;
    }
    auto device = std::make_shared<OpenDevice>();
    device->backend = entry.backend;
    device->key = entry.listing.key;
    device->port = std::move(port);
    const std::string serial = Cut(entry.listing.serial, FT_SERIAL_NUMBER_SIZE);
    device->traceName = serial.empty() ? std::to_string(index) : serial;
    device->name = name;
    device->trace = TraceFromEnvironment(device->traceName);
    ClearLastCause();  // what the listing before it left out is no cause of this open
    std::lock_guard lock(s.tableMutex);
    const uintptr_t id = s.nextId++;
    s.handles.emplace(id, std::move(device));
    *handle = reinterpret_cast<FT_HANDLE>(id);
    return FT_OK;
}

std::shared_ptr<OpenDevice> Find(State& s, FT_HANDLE handle) {
    std::lock_guard lock(s.tableMutex);
    const auto it = s.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s.handles.end() || it->second->closing) {
        return nullptr;
    }
    return it->second;
}

// The cause of a read or write that its time-out cut short: "the module LUMBUS01 did not
// answer within 300 ms", "... sent only 3 of 8 bytes within 300 ms".
std::string ShortCause(const OpenDevice& device, bool read, uint32_t moved, uint32_t wanted) {
    std::string words = device.name;
    if (moved == 0) {
        words += read ? " did not answer" : " took nothing in";
    } else {
        words += (read ? " sent only " : " took only ") + std::to_string(moved) + " of " +
                 std::to_string(wanted) + " bytes";
    }
    const auto timeout = read ? device.readTimeout : device.writeTimeout;
    return words + " within " + std::to_string(timeout.count()) + " ms";
}

FT_STATUS InvalidHandle() {
    SetLastCause("the handle is not open (never opened, or closed)");
    return FT_INVALID_HANDLE;
}

// Runs `call` on the device of an open handle, serialised with every other call on it.
template <typename Call>
FT_STATUS WithDevice(FT_HANDLE handle, Call&& call) {
    return Guarded([&]() -> FT_STATUS {
        const std::shared_ptr<OpenDevice> device = Find(S(), handle);
        if (!device) {
            return InvalidHandle();
        }
        std::lock_guard lock(device->callMutex);
        if (!device->port) {
            return InvalidHandle();  // closed while this call waited for its turn
        }
        return call(*device);
    });
}

// Closes a device just marked closing (which only one caller does) and drops its handle.
// The port is released even when its close fails; the failure is returned.
// Once it returns, the trace file holds every change of the device.
FT_STATUS CloseDevice(State& s, uintptr_t id, OpenDevice& device) {
    FT_STATUS status = FT_OK;
    HandleTrace trace;
    {
        // Waits for a call in flight, at most for its read time-out.
        std::lock_guard lock(device.callMutex);
        status = device.port->Close();
        device.port.reset();
        trace = std::exchange(device.trace, {});
    }
    FlushTrace(trace);
    std::lock_guard lock(s.tableMutex);
    s.handles.erase(id);
    return status;
}

}  // namespace

void SetBackends(std::vector<std::shared_ptr<Backend>> backends) {
    State& s = S();
    std::lock_guard listLock(s.listMutex);
    std::vector<std::pair<uintptr_t, std::shared_ptr<OpenDevice>>> open;
    {
        std::lock_guard lock(s.tableMutex);
        for (const auto& [id, device] : s.handles) {
            if (!device->closing) {
                device->closing = true;
                open.emplace_back(id, device);
            }
        }
    }
    for (const auto& [id, device] : open) {
        CloseDevice(s, id, *device);
    }
    std::erase(backends, nullptr);
    s.snapshot.clear();
    s.snapshotTaken = false;
    s.backendsSet = !backends.empty();
    s.backends = std::move(backends);
}

}  // namespace d2xx

using d2xx::OpenDevice;

extern "C" {

FT_STATUS FT_ListDevices(void* pArg1, void* pArg2, uint32_t flags) {
    return d2xx::Guarded([&]() -> FT_STATUS {
        d2xx::State& s = d2xx::S();
        std::lock_guard lock(s.listMutex);
        if (flags == FT_LIST_NUMBER_ONLY) {  // alone: with any other bit, "other flags"
            if (pArg1 == nullptr) {
                return FT_INVALID_PARAMETER;
            }
            std::vector<d2xx::Entry> all;
            const FT_STATUS status = d2xx::ListAll(s, &all);
            if (status != FT_OK) {
                return status;
            }
            s.snapshot = std::move(all);
            s.snapshotTaken = true;
            *static_cast<uint32_t*>(pArg1) = static_cast<uint32_t>(s.snapshot.size());
            return FT_OK;
        }
        if ((flags & FT_LIST_BY_INDEX) == 0 || pArg2 == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        const uint32_t what = flags & ~FT_LIST_BY_INDEX;
        if (what != FT_OPEN_BY_SERIAL_NUMBER && what != FT_OPEN_BY_DESCRIPTION) {
            return FT_INVALID_PARAMETER;
        }
        const FT_STATUS status = d2xx::EnsureSnapshot(s);
        if (status != FT_OK) {
            return status;
        }
        const auto index = reinterpret_cast<uintptr_t>(pArg1);
        if (index >= s.snapshot.size()) {
            return d2xx::NoIndex(s, index);
        }
        const d2xx::Entry& entry = s.snapshot[index];
        if (d2xx::HeldOpen(s, entry)) {
            return d2xx::RefuseHeld(d2xx::NameOf(entry.listing, index));
        }
        if (what == FT_OPEN_BY_SERIAL_NUMBER) {
            d2xx::CopyCut(entry.listing.serial, static_cast<char*>(pArg2), FT_SERIAL_NUMBER_SIZE);
        } else {
            d2xx::CopyCut(entry.listing.description, static_cast<char*>(pArg2),
                          FT_DESCRIPTION_SIZE);
        }
        return FT_OK;
    });
}

FT_STATUS FT_GetDeviceInfo(FT_HANDLE ftHandle, uint32_t* lpftDevice, uint32_t* lpdwID,
                           char* serialNumber, char* description, void* /*pDummy*/) {
    return d2xx::WithDevice(ftHandle, [&](OpenDevice& device) {
        uint32_t type = 0;
        uint32_t id = 0;
        std::string serial;
        std::string text;
        const FT_STATUS status = device.port->Info(&type, &id, &serial, &text);
        if (status != FT_OK) {
            return status;
        }
        if (lpftDevice != nullptr) {
            *lpftDevice = type;
        }
        if (lpdwID != nullptr) {
            *lpdwID = id;
        }
        if (serialNumber != nullptr) {
            d2xx::CopyCut(serial, serialNumber, FT_SERIAL_NUMBER_SIZE);
        }
        if (description != nullptr) {
            d2xx::CopyCut(text, description, FT_DESCRIPTION_SIZE);
        }
        return status;
    });
}

FT_STATUS FT_OpenEx(const void* pArg1, uint32_t flags, FT_HANDLE* pHandle) {
    return d2xx::Guarded([&]() -> FT_STATUS {
        if (pHandle == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        *pHandle = nullptr;
        const bool bySerial = flags == FT_OPEN_BY_SERIAL_NUMBER;
        if (pArg1 == nullptr || (!bySerial && flags != FT_OPEN_BY_DESCRIPTION)) {
            return FT_INVALID_PARAMETER;
        }
        const size_t size = bySerial ? FT_SERIAL_NUMBER_SIZE : FT_DESCRIPTION_SIZE;
        // Read no further than the longest text a listing shows (15 or 63 bytes: the
        // buffer's size less its NUL), which may end without a NUL; a longer text thus
        // matches the field that it begins with.
        const char* text = static_cast<const char*>(pArg1);
        const std::string wanted(text, strnlen(text, size - 1));

        d2xx::State& s = d2xx::S();
        std::lock_guard lock(s.listMutex);
        std::vector<d2xx::Entry> all;
        const FT_STATUS status = d2xx::ListAll(s, &all);
        if (status != FT_OK) {
            return status;
        }
        // The first matching device that is free; a match that is busy or held open here
        // makes the answer "not opened" rather than "not found". A serial number names one
        // device: two free devices that both have it (two boards given the same number, or
        // one chip seen twice) are not told apart by their places in the list, and neither
        // is opened by it. When every match is taken, the first one busy elsewhere is tried
        // (its back end says who holds it), else the first one held here is refused.
        std::optional<size_t> free;
        std::optional<size_t> busy;
        std::optional<size_t> held;
        for (size_t index = 0; index < all.size(); ++index) {
            const d2xx::Entry& entry = all[index];
            const std::string& field = bySerial ? entry.listing.serial : entry.listing.description;
            if (d2xx::Cut(field, size) != wanted) {
                continue;
            }
            if (d2xx::HeldOpen(s, entry)) {
                held = held.value_or(index);
            } else if (entry.listing.busy) {
                busy = busy.value_or(index);
            } else if (!bySerial) {
                return d2xx::OpenEntry(s, entry, index, pHandle);
            } else if (free) {
                d2xx::SetLastCause("two modules have the serial number \"" + wanted +
                                   "\"; neither is opened by it: unplug or detach the other");
                return FT_INVALID_ARGS;
            } else {
                free = index;
            }
        }
        if (free) {
            return d2xx::OpenEntry(s, all[*free], *free, pHandle);
        }
        if (busy) {
            return d2xx::OpenEntry(s, all[*busy], *busy, pHandle);
        }
        if (held) {
            return d2xx::RefuseHeld(bySerial ? "the module " + wanted
                                             : "the module \"" + wanted + "\"");
        }
        // One that the listing found and left out says why, as its open would have: more
        // than that no module has the serial number.
        if (std::string why = bySerial ? d2xx::LeftOutCause(s, wanted) : ""; !why.empty()) {
            d2xx::SetLastCause(std::move(why));
            return FT_DEVICE_NOT_FOUND;
        }
        std::string words = bySerial ? "no module with the serial number \"" + wanted + "\""
                                     : "no module with the description \"" + wanted + "\"";
        if (const std::string folder = d2xx::FolderWords(s); !folder.empty()) {
            words += "; " + folder;
        }
        d2xx::SetLastCause(std::move(words));
        return FT_DEVICE_NOT_FOUND;
    });
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* pHandle) {
    return d2xx::Guarded([&]() -> FT_STATUS {
        if (pHandle == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        *pHandle = nullptr;
        if (deviceNumber < 0) {
            d2xx::SetLastCause("no module at index " + std::to_string(deviceNumber));
            return FT_DEVICE_NOT_FOUND;
        }
        d2xx::State& s = d2xx::S();
        std::lock_guard lock(s.listMutex);
        const FT_STATUS status = d2xx::EnsureSnapshot(s);
        if (status != FT_OK) {
            return status;
        }
        const auto index = static_cast<size_t>(deviceNumber);
        if (index >= s.snapshot.size()) {
            return d2xx::NoIndex(s, index);
        }
        return d2xx::OpenEntry(s, s.snapshot[index], index, pHandle);
    });
}

FT_STATUS FT_ResetDevice(FT_HANDLE ftHandle) {
    return d2xx::WithDevice(ftHandle, [](OpenDevice& device) { return device.port->Reset(); });
}

FT_STATUS FT_Purge(FT_HANDLE ftHandle, uint32_t mask) {
    return d2xx::WithDevice(ftHandle,
                            [mask](OpenDevice& device) { return device.port->Purge(mask); });
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, const void* lpBuffer, uint32_t dwBytesToWrite,
                   uint32_t* lpdwBytesWritten) {
    return d2xx::WithDevice(ftHandle, [&](OpenDevice& device) -> FT_STATUS {
        if (lpdwBytesWritten == nullptr || (lpBuffer == nullptr && dwBytesToWrite != 0)) {
            return FT_INVALID_PARAMETER;
        }
        *lpdwBytesWritten = 0;
        if (dwBytesToWrite == 0) {
            return FT_OK;
        }
        const auto* data = static_cast<const uint8_t*>(lpBuffer);
        const FT_STATUS status =
            device.port->Write(data, dwBytesToWrite, lpdwBytesWritten, device.writeTimeout);
        // The bytes of one call have no times of their own: the trace shows the last.
        if (*lpdwBytesWritten > 0) {
            d2xx::TraceLeds(device.trace, data[*lpdwBytesWritten - 1]);
        }
        if (status == FT_OK && *lpdwBytesWritten < dwBytesToWrite) {
            d2xx::SetLastCause(d2xx::ShortCause(device, false, *lpdwBytesWritten, dwBytesToWrite));
        }
        return status;
    });
}

FT_STATUS FT_Read(FT_HANDLE ftHandle, void* lpBuffer, uint32_t dwBytesToRead,
                  uint32_t* lpdwBytesReturned) {
    return d2xx::WithDevice(ftHandle, [&](OpenDevice& device) -> FT_STATUS {
        if (lpdwBytesReturned == nullptr || (lpBuffer == nullptr && dwBytesToRead != 0)) {
            return FT_INVALID_PARAMETER;
        }
        *lpdwBytesReturned = 0;
        if (dwBytesToRead == 0) {
            return FT_OK;
        }
        auto* data = static_cast<uint8_t*>(lpBuffer);
        const FT_STATUS status =
            device.port->Read(data, dwBytesToRead, lpdwBytesReturned, device.readTimeout);
        if (*lpdwBytesReturned > 0) {
            d2xx::TraceSwitches(device.trace, data[*lpdwBytesReturned - 1]);
        }
        if (status == FT_OK && *lpdwBytesReturned < dwBytesToRead) {
            d2xx::SetLastCause(d2xx::ShortCause(device, true, *lpdwBytesReturned, dwBytesToRead));
        }
        return status;
    });
}

FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, uint32_t readTimeout, uint32_t writeTimeout) {
    return d2xx::WithDevice(ftHandle, [readTimeout, writeTimeout](OpenDevice& device) {
        device.readTimeout =
            readTimeout == 0 ? d2xx::kDefaultReadTimeout : std::chrono::milliseconds(readTimeout);
        device.writeTimeout = writeTimeout == 0 ? d2xx::kDefaultWriteTimeout
                                                : std::chrono::milliseconds(writeTimeout);
        return FT_STATUS{FT_OK};
    });
}

FT_STATUS FT_Close(FT_HANDLE ftHandle) {
    return d2xx::Guarded([&]() -> FT_STATUS {
        d2xx::State& s = d2xx::S();
        const auto id = reinterpret_cast<uintptr_t>(ftHandle);
        std::shared_ptr<OpenDevice> device;
        {
            std::lock_guard lock(s.tableMutex);
            const auto it = s.handles.find(id);
            if (it == s.handles.end() || it->second->closing) {
                return FT_INVALID_HANDLE;
            }
            device = it->second;
            device->closing = true;
        }
        return d2xx::CloseDevice(s, id, *device);
    });
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, uint32_t* lpdwAmountInRxQueue) {
    return d2xx::WithDevice(ftHandle, [&](OpenDevice& device) -> FT_STATUS {
        if (lpdwAmountInRxQueue == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        *lpdwAmountInRxQueue = 0;
        return device.port->QueueStatus(lpdwAmountInRxQueue);
    });
}

const char* FT_StatusText(FT_STATUS status) {
    return status < std::size(d2xx::kStatusTexts) ? d2xx::kStatusTexts[status] : "";
}

FT_STATUS FT_GetLibraryVersion(uint32_t* lpdwVersion) {
    if (lpdwVersion == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    *lpdwVersion = d2xx::kLibraryVersion;
    return FT_OK;
}

FT_STATUS FT_SetTrace(FT_HANDLE ftHandle, const char* path) {
    return d2xx::WithDevice(ftHandle, [&](OpenDevice& device) -> FT_STATUS {
        d2xx::HandleTrace trace;
        FT_STATUS status = FT_OK;
        if (path != nullptr && *path != '\0') {
            status = d2xx::TraceInto(path, device.traceName, &trace);
        }
        if (status == FT_OK) {
            // What the handle's former trace holds of it is in its file before the new one
            // begins.
            d2xx::FlushTrace(std::exchange(device.trace, trace));
        }
        return status;
    });
}

FT_STATUS FT_GetLastFailure(char* text, uint32_t size) {
    if (text == nullptr || size == 0) {
        return FT_INVALID_PARAMETER;
    }
    d2xx::CopyCut(d2xx::LastCause(), text, size);
    return FT_OK;
}

FT_STATUS FT_GetModuleFolderProblem(char* text, uint32_t size) {
    // A question about the last listing: the cause of the call before stays.
    return d2xx::Guarded<d2xx::Keep::Cause>([&]() -> FT_STATUS {
        if (text == nullptr || size == 0) {
            return FT_INVALID_PARAMETER;
        }
        d2xx::State& s = d2xx::S();
        std::lock_guard lock(s.listMutex);
        d2xx::CopyCut(d2xx::FolderProblems(s), text, size);
        return FT_OK;
    });
}

}  // extern "C"
