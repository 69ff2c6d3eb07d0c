#include "Session.h"

#include <utility>

#include "Lumbus_trd.h"

namespace {

QString SerialOf(const TCtlInfo& record) {
    const std::string_view serial = FieldText(record.SerialNumber);
    return QString::fromUtf8(serial.data(), static_cast<qsizetype>(serial.size()));
}

}  // namespace

TSession::TSession(TLumitf* itf, TLumtrd* trd, QObject* parent)
    : QObject(parent), itf_(itf), trd_(trd), lister_([itf] { itf->CrtCtlList(); }) {}

FT_HANDLE TSession::Open(TCtlInfo* record) {
    // Read before the open: a failure box shown by it runs an event loop, whose notices
    // wait (see ModulesChanged) but whose scan button could free the record.
    const QString serial = record != nullptr ? SerialOf(*record) : QString();
    FT_HANDLE handle = nullptr;
    {
        const Busy busy(this);
        handle = itf_->Open(record);
    }
    followed_ = handle != nullptr ? serial : QString();
    waiting_ = false;
    failedSeen_ = itf_->FailedExchanges();
    TakePending();
    return handle;
}

void TSession::Adopt() {
    const TCtlInfo* record = itf_->GetSelCtl();
    followed_ = itf_->GetHandle() != nullptr && record != nullptr ? SerialOf(*record) : QString();
    waiting_ = false;
    failedSeen_ = itf_->FailedExchanges();
}

void TSession::Forget() {
    followed_.clear();
    waiting_ = false;
}

void TSession::Tick() {
    if (trd_ == nullptr || itf_->GetHandle() == nullptr || trd_->IsRunning()) {
        return;
    }
    if (checkGoneOnStop) {
        Check();
        if (itf_->GetHandle() == nullptr || trd_->IsRunning()) {
            return;  // gone; or back and started again
        }
    }
    trd_->Start();
}

void TSession::Check() {
    if (busy_) {
        return;  // the listing under way decides
    }
    {
        const Busy busy(this);
        lister_();
        Reconcile(false);
    }
    TakePending();
}

void TSession::ModulesChanged() {
    if (busy_) {
        pending_ = true;
        return;
    }
    {
        const Busy busy(this);
        lister_();
        Reconcile();
    }
    TakePending();
}

void TSession::TakePending() {
    if (!busy_ && std::exchange(pending_, false)) {
        ModulesChanged();
    }
}

void TSession::Reconcile(bool noticed) {
    const uint64_t failed = itf_->FailedExchanges();
    const bool failedSince = failed != failedSeen_;
    failedSeen_ = failed;
    if (itf_->GetHandle() != nullptr) {
        // The listing reads the module held open from its handle and marks it Opened; a
        // listing without one no longer has it.
        TCtlInfo* listed = nullptr;
        for (int32_t pos = 0; TCtlInfo* record = itf_->GetCtl(pos); ++pos) {
            listed = record->Opened ? record : listed;
        }
        if (listed != nullptr && noticed && failedSince && !followed_.isEmpty() &&
            SerialOf(*listed) == followed_) {
            // Opened anew, as when it comes back: a module that only failed to answer is
            // reset by the open, and its cycle begins again as the next tick would begin it.
            if (Reopen(listed)) {
                return;
            }
            listed = nullptr;  // it did not open: it has gone
        }
        if (listed != nullptr) {
            return;
        }
        itf_->Close();
        waiting_ = !followed_.isEmpty();
        emit Lost(followed_);
    }
    if (!waiting_) {
        return;
    }
    // It may have come back within the same listing (gone and plugged in again while the
    // notices settled).
    for (int32_t pos = 0; TCtlInfo* record = itf_->GetCtl(pos); ++pos) {
        if (SerialOf(*record) != followed_) {
            continue;
        }
        // A failed open (the chip not ready yet, or taken by another program) leaves the
        // session waiting: the next change tries again.
        if (Reopen(record)) {
            waiting_ = false;
        }
        return;
    }
}

bool TSession::Reopen(TCtlInfo* record) {
    // The cycle begins again from the all-lit frame, as after a double-click, even when it
    // was still on; the worker keeps its interval. Started before the open, with no handle
    // (the worker waits meanwhile), so that the first pass on the new handle already has
    // the start applied and never sends a byte of the old cycle.
    itf_->Close();
    if (trd_ != nullptr) {
        trd_->Start();
    }
    if (itf_->Open(record) == nullptr) {
        return false;
    }
    emit Reopened(record);
    return true;
}
