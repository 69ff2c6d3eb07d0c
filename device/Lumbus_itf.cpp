#include "Lumbus_itf.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <utility>

std::string ModuleFolderProblem() {
    std::string text(FT_MODULE_FOLDER_PROBLEM_SIZE, '\0');
    if (FT_GetModuleFolderProblem(text.data(), FT_MODULE_FOLDER_PROBLEM_SIZE) != FT_OK) {
        return {};
    }
    text.resize(text.find('\0'));
    return text;
}

TLumitf* Lumitf = nullptr;

namespace {

constexpr const char* kCrtCtlList = "TLumitf::CrtCtlList()";
constexpr const char* kOpen = "TLumitf::Open()";
constexpr const char* kClose = "TLumitf::Close()";
constexpr const char* kSndRcv = "TLumitf::SndRcv()";

// FT_ListDevices by index takes the index in place of its first pointer.
void* IndexArg(uint32_t index) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(index));
}

// Why the driver call just made on this thread failed; empty when the driver is older than
// its causes or knows no more than the status.
std::string DriverCause() {
    std::string text(FT_LAST_FAILURE_SIZE, '\0');
    if (FT_GetLastFailure(text.data(), FT_LAST_FAILURE_SIZE) != FT_OK) {
        return {};
    }
    text.resize(text.find('\0'));
    return text;
}

std::string ErrText(const char* name, FT_STATUS code) {
    return std::string(name != nullptr ? name : "") + "\nErr" +
           std::to_string(static_cast<int32_t>(code)) + " : " + StatusText(code);
}

}  // namespace

TLumitf::TLumitf() = default;

TLumitf::~TLumitf() {
    Close();
    DelCtlList();
}

void TLumitf::DelCtlList() {
    if (!CtlList) {
        return;
    }
    const bool selInList = std::any_of(CtlList->begin(), CtlList->end(),
                                       [this](const auto& ctl) { return ctl.get() == SelCtl; });
    if (selInList) {
        SelCtl = nullptr;
    }
    CtlList.reset();
}

int32_t TLumitf::CrtCtlList() {
    Pending show;
    int32_t count = 0;
    {
        std::lock_guard lock(exchangeMutex_);
        const FT_HANDLE handle = Handle.load();
        const uint32_t selIndex = SelCtl != nullptr ? SelCtl->Index : 0;

        DelCtlList();
        CtlList = std::make_unique<std::vector<std::unique_ptr<TCtlInfo>>>();
        uint32_t number = 0;
        FT_STATUS status = FT_ListDevices(&number, nullptr, FT_LIST_NUMBER_ONLY);
        for (uint32_t i = 0; status == FT_OK && i < number; ++i) {
            auto ctl = std::make_unique<TCtlInfo>();
            ctl->Index = i;
            const bool listed =
                FT_ListDevices(IndexArg(i), ctl->SerialNumber,
                               FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER) == FT_OK &&
                FT_ListDevices(IndexArg(i), ctl->Description,
                               FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION) == FT_OK;
            if (!listed) {
                // The driver does not list the device this interface holds open: read it
                // from the handle. With no handle the driver refuses, and the scan ends.
                status = FT_GetDeviceInfo(handle, &ctl->DevType, &ctl->DevId, ctl->SerialNumber,
                                          ctl->Description, nullptr);
                if (status != FT_OK) {
                    break;
                }
                ctl->Opened = true;
            }
            CtlList->push_back(std::move(ctl));
        }
        if (status != FT_OK) {
            RecordDriver(kCrtCtlList, status, &show);
        }

        // The old records are freed: SelCtl moves to the open device's new record, the one
        // with its old index when several were read from the handle.
        if (handle != nullptr) {
            TCtlInfo* opened = nullptr;
            for (const auto& ctl : *CtlList) {
                if (ctl->Opened && (opened == nullptr || ctl->Index == selIndex)) {
                    opened = ctl.get();
                }
            }
            SelCtl = opened;
        } else {
            SelCtl = nullptr;
        }
        count = static_cast<int32_t>(CtlList->size());
    }
    ShowAll(show);
    return count;
}

TCtlInfo* TLumitf::GetCtl(int32_t pos) {
    if (!CtlList || pos < 0 || static_cast<size_t>(pos) >= CtlList->size()) {
        return nullptr;
    }
    return (*CtlList)[static_cast<size_t>(pos)].get();
}

FT_HANDLE TLumitf::Open(TCtlInfo* ctl) {
    Pending show;
    FT_HANDLE handle = nullptr;
    {
        std::lock_guard lock(exchangeMutex_);
        if (Handle.load() != nullptr) {
            CloseLocked(&show);  // on failure the old handle is given up
        }
        FT_STATUS status = FT_INVALID_PARAMETER;
        if (ctl != nullptr) {
            std::string serial(FieldText(ctl->SerialNumber));
            std::string description(FieldText(ctl->Description));
            if (!serial.empty()) {
                status = FT_OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle);
            } else if (!description.empty()) {
                status = FT_OpenEx(description.data(), FT_OPEN_BY_DESCRIPTION, &handle);
            } else {
                status = FT_Open(static_cast<int>(ctl->Index), &handle);
            }
        }
        if (status != FT_OK) {
            RecordDriver(kOpen, status, &show);
            SelCtl = nullptr;
            handle = nullptr;
        } else {
            SelCtl = ctl;
            FT_ResetDevice(handle);
            FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX);
            resync_ = false;
        }
        Handle.store(handle, std::memory_order_release);
    }
    ShowAll(show);
    HandleChanged();
    return handle;
}

bool TLumitf::Close() {
    Pending show;
    bool closed = false;
    bool changed = false;
    {
        std::lock_guard lock(exchangeMutex_);
        const FT_HANDLE before = Handle.load();
        closed = CloseLocked(&show);
        changed = Handle.load() != before;
    }
    ShowAll(show);
    if (changed) {
        HandleChanged();
    }
    return closed;
}

bool TLumitf::CloseLocked(Pending* show) {
    const FT_HANDLE handle = Handle.load();
    if (handle == nullptr) {
        return true;
    }
    const FT_STATUS status = FT_Close(handle);
    if (status != FT_OK) {
        RecordDriver(kClose, status, show);
        return false;
    }
    SelCtl = nullptr;
    Handle.store(nullptr, std::memory_order_release);
    return true;
}

bool TLumitf::OpenModuleGone() {
    std::lock_guard lock(exchangeMutex_);
    const FT_HANDLE handle = Handle.load();
    uint32_t waiting = 0;
    return handle != nullptr && FT_GetQueueStatus(handle, &waiting) != FT_OK;
}

bool TLumitf::SndRcv(const uint8_t* out, uint8_t* in, uint16_t length) {
    Pending show;
    bool ok = false;
    {
        // An exchange holds the lock throughout, so the handle cannot be closed under it.
        std::lock_guard lock(exchangeMutex_);
        const FT_HANDLE handle = Handle.load();
        if (handle == nullptr) {
            return false;
        }
        FT_STATUS status = FT_OK;
        if (resync_) {
            // The answer to the exchange that failed may come after all, or wait unread;
            // read now, it would pass for this exchange's answer, and every answer after
            // it would be one exchange behind. The bytes of a failed write that are still
            // on their way out would draw such answers too. Until a purge succeeds, no
            // answer can be told from a stale one.
            status = FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX);
        }
        uint32_t moved = 0;
        Shortfall shortfall = Shortfall::None;
        if (status == FT_OK) {
            status = FT_Write(handle, out, length, &moved);
            if (status == FT_OK && moved != length) {
                status = FT_IO_ERROR;
                shortfall = Shortfall::Write;
            }
        }
        if (status == FT_OK) {
            // A read that timed out returns FT_OK with a short count; `in` then holds no answer.
            status = FT_Read(handle, in, length, &moved);
            if (status == FT_OK && moved != length) {
                status = FT_IO_ERROR;
                shortfall = Shortfall::Read;
            }
        }
        ok = status == FT_OK;
        resync_ = !ok;
        if (!ok) {
            RecordDriver(kSndRcv, status, &show, shortfall);
        }
    }
    ShowAll(show);
    return ok;
}

void TLumitf::SetErr(const char* name, FT_STATUS code) {
    Pending show;
    Record(name, code, &show, Shortfall::None, {});
    ShowAll(show);
}

void TLumitf::RecordDriver(const char* name, FT_STATUS code, Pending* show, Shortfall shortfall) {
    Record(name, code, show, shortfall, DriverCause());
}

void TLumitf::Record(const char* name, FT_STATUS code, Pending* show, Shortfall shortfall,
                     std::string cause) {
    {
        std::lock_guard lock(errMutex_);
        ErrCode = code;
        ErrFunc = name != nullptr ? name : "";
        errShort_ = shortfall;
        errCause_ = std::move(cause);
    }
    if (ErrDisp.load()) {
        show->push_back(ErrText(name, code));
    }
}

void TLumitf::ShowAll(const Pending& show) {
    for (const std::string& text : show) {
        ShowErr(text);
    }
}

void TLumitf::ShowErr(const std::string& text) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() != app->thread()) {
        // No box on this thread, and no waiting for the user here: the UI thread shows it
        // when it next runs its events, unless this interface is gone by then.
        QMetaObject::invokeMethod(
            app,
            [this, alive = std::weak_ptr<char>(alive_), text] {
                if (alive.lock()) {
                    ShowErr(text);
                }
            },
            Qt::QueuedConnection);
        return;
    }
    // The box is the window's (it sets the hook); without one the failure stays recorded.
    if (onShowErr) {
        onShowErr(text);
    }
}

TLumitf::ErrRecord TLumitf::GetErr() const {
    std::lock_guard lock(errMutex_);
    return {ErrCode, ErrFunc, errShort_, errCause_};
}

void TLumitf::HandleChanged() {
    if (onHandleChanged) {
        onHandleChanged();
    }
}
