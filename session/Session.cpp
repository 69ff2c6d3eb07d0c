#include "Session.h"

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
    const FT_HANDLE handle = itf_->Open(record);
    followed_ = handle != nullptr && record != nullptr ? SerialOf(*record) : QString();
    waiting_ = false;
    return handle;
}

void TSession::Forget() {
    followed_.clear();
    waiting_ = false;
}

void TSession::Tick() {
    if (itf_->GetHandle() == nullptr || trd_->IsRunning()) {
        return;
    }
    if (checkGoneOnStop) {
        ModulesChanged();
        if (itf_->GetHandle() == nullptr || trd_->IsRunning()) {
            return;  // gone; or back and started again
        }
    }
    trd_->Start();
}

void TSession::ModulesChanged() {
    lister_();
    Reconcile();
}

void TSession::Reconcile() {
    if (itf_->GetHandle() != nullptr) {
        // The listing reads the module held open from its handle and marks it Opened; a
        // listing without one no longer has it.
        bool listed = false;
        for (int32_t pos = 0; const TCtlInfo* record = itf_->GetCtl(pos); ++pos) {
            listed = listed || record->Opened;
        }
        if (listed) {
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
        if (itf_->Open(record) != nullptr) {
            waiting_ = false;
            // From the all-lit frame, as after a double-click, even when the cycle was still
            // on; the worker keeps its interval.
            trd_->Start();
            emit Reopened(record);
        }
        return;
    }
}
