// TLumitf: the program's only gateway to the USB module. It enumerates the modules the
// driver reports, opens one, exchanges bytes with it, closes it and records the last
// driver failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lumbus/d2xx.h"

// One enumerated device.
struct TCtlInfo {
    uint32_t Index = 0;
    bool Opened = false;   // filled from the handle this interface holds open
    uint32_t DevType = 0;  // only when Opened
    uint32_t DevId = 0;    // vendor and product word; only when Opened
    char Description[64] = {};
    char SerialNumber[16] = {};
};

// A record's text field up to its NUL; never past the field, which a text that fills it
// leaves without one.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
    const std::string_view whole(field, N);
    return whole.substr(0, whole.find('\0'));
}

// The text of a driver status code, from the driver's own table (FT_StatusText): "OK" to
// "Other Error" for 0 to 17, the empty text for every code from 18 up.
inline const char* StatusText(FT_STATUS code) {
    return FT_StatusText(code);
}

// Why the last listing counted no virtual module (the module folder was refused), naming
// the folder; empty when the folder was used or is missing.
std::string ModuleFolderProblem();

class TLumitf {
public:
    // How an exchange that the driver did not fail came back short: the device took or
    // gave fewer bytes than asked for within its time-out. ErrCode records such a failure
    // as FT_IO_ERROR all the same.
    enum class Shortfall { None, Write, Read };

    struct ErrRecord {
        FT_STATUS ErrCode = 0;
        std::string ErrFunc;
        Shortfall shortfall = Shortfall::None;  // the last failure's, when it was an exchange's
        // Why, in the driver's words (FT_GetLastFailure on the thread of the failing call):
        // "the module LUMBUS01 is busy in another program, ..."; empty when the driver
        // said no more than the status, and for a failure recorded through SetErr.
        std::string cause{};
    };

    TLumitf();
    ~TLumitf();  // Close, then DelCtlList
    TLumitf(const TLumitf&) = delete;
    TLumitf& operator=(const TLumitf&) = delete;

    int32_t CrtCtlList();
    TCtlInfo* GetCtl(int32_t pos);
    FT_HANDLE Open(TCtlInfo* ctl);
    bool Close();
    FT_HANDLE GetHandle() const { return Handle.load(std::memory_order_acquire); }
    // Whether the module open has gone, as its own handle tells: the driver's queue query
    // on it fails (the module's connection has ended, the chip is off the bus). A listing
    // that leaves the module out proves nothing: under load it may miss one that is there.
    // False with nothing open; records no failure. Waits for an exchange in flight.
    bool OpenModuleGone();
    bool SndRcv(const uint8_t* out, uint8_t* in, uint16_t length);
    void SetErr(const char* name, FT_STATUS code);
    void ShowErr(const std::string& text);

    // The last failure, read as one consistent pair (written from both threads).
    ErrRecord GetErr() const;
    TCtlInfo* GetSelCtl() const { return SelCtl; }

    // Called on the UI thread after every change of Handle (open or close), so that a
    // waiting worker can look again. The owner of the interface and the worker connects it
    // to the worker's HandleChanged, and clears it before the worker goes.
    std::function<void()> onHandleChanged;

    // Shows a failure text to the user: the window sets it to its message box (tests read
    // the text here). Called on the UI thread, or in place when there is no application;
    // unset, ShowErr shows nothing and the failure stays recorded.
    std::function<void(const std::string& text)> onShowErr;

private:
    // Failure texts to show once exchangeMutex_ is released: a modal box runs an event loop,
    // which must not happen while the worker may be waiting for the lock.
    using Pending = std::vector<std::string>;

    void DelCtlList();
    bool CloseLocked(Pending* show);  // exchangeMutex_ held
    // A failure of the driver call just made on this thread, with the driver's cause.
    void RecordDriver(const char* name, FT_STATUS code, Pending* show,
                      Shortfall shortfall = Shortfall::None);
    void Record(const char* name, FT_STATUS code, Pending* show, Shortfall shortfall,
                std::string cause);
    void ShowAll(const Pending& show);
    void HandleChanged();

    std::atomic<FT_HANDLE> Handle{nullptr};
    TCtlInfo* SelCtl = nullptr;                                       // UI thread only
    std::unique_ptr<std::vector<std::unique_ptr<TCtlInfo>>> CtlList;  // UI thread only
    mutable std::mutex errMutex_;  // guards ErrCode, ErrFunc, errShort_ and errCause_
    FT_STATUS ErrCode = 0;
    std::string ErrFunc;
    Shortfall errShort_ = Shortfall::None;
    std::string errCause_;

public:
    // Shows a message box for every failure; one on the worker thread is posted to the
    // UI thread, and the worker does not wait for it.
    std::atomic<bool> ErrDisp{false};

private:
    // Held by SndRcv for the whole exchange, and by Open, Close and CrtCtlList, so that no
    // close, reopen or enumeration overlaps an exchange on the handle.
    std::mutex exchangeMutex_;
    // The last exchange on the handle failed or came back short, so the module may still
    // send what it owes for it: the next exchange purges before it writes. Guarded by
    // exchangeMutex_.
    bool resync_ = false;
    // Expires with this object, so that a failure text posted to the UI thread is dropped
    // when the interface is gone before the text is shown.
    const std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// The one interface object, created and deleted by the main window.
extern TLumitf* Lumitf;
