#include "Session.h"

#include <utility>

#include "Lumbus_trd.h"
#include "ModuleWatch.h"

namespace {

QString SerialOf(const TCtlInfo& record) {
    const std::string_view serial = FieldText(record.SerialNumber);
    return QString::fromUtf8(serial.data(), static_cast<qsizetype>(serial.size()));
}

}  // namespace

TSession::TSession(TLumitf* itf, TLumtrd* trd, Options options, QObject* parent)
    : QObject(parent),
      itf_(itf),
      trd_(trd),
      options_(options),
      listOnStop_(options.stopListing == StopListing::Always),
      lister_([itf] { itf->CrtCtlList(); }) {
    if (trd_ != nullptr) {
        // A worker idle for want of a module looks again when one is opened.
        itf_->onHandleChanged = [trd] { trd->HandleChanged(); };
    }
    connect(&passes_, &QTimer::timeout, this, &TSession::RunPass);
    connect(&ownTick_, &QTimer::timeout, this, &TSession::Tick);
}

TSession::TSession(TLumitf* itf, TLumtrd* trd, QObject* parent)
    : TSession(itf, trd, Options{}, parent) {}

TSession::~TSession() {
    End();
}

void TSession::SetState(State next) {
    if (state_ == State::Ended || (next == State::Noticed && state_ != State::Busy)) {
        return;
    }
    state_ = next;
}

template <typename Work>
void TSession::Busily(Work work) {
    const bool waiting = state_ == State::Waiting;
    SetState(State::Busy);
    const State after = work(waiting);
    const bool noticed = state_ == State::Noticed;
    SetState(after);
    if (noticed) {
        ModulesChanged();
    }
}

void TSession::Begin(QTimer* timer) {
    if (watch_ != nullptr || state_ == State::Ended) {
        return;
    }
    watch_ = new TModuleWatch(this);
    connect(watch_, &TModuleWatch::Changed, this, &TSession::ModulesChanged);
    // Each half that cannot be set up is left out (its cause in Problems()).
    watch_->Start();
    if (options_.stopListing == StopListing::WhenUnwatched) {
        listOnStop_ = !watch_->WatchesFolder() || !watch_->WatchesUsb();
    }
    tick_ = timer != nullptr ? timer : &ownTick_;
    tick_->setInterval(kTick);
    tick_->start();
}

bool TSession::End() {
    if (state_ == State::Ended) {
        return endAnswer_;
    }
    if (tick_ != nullptr) {
        tick_->stop();
    }
    passes_.stop();
    delete watch_;
    watch_ = nullptr;
    if (trd_ != nullptr) {
        itf_->onHandleChanged = nullptr;  // the close below must not reach a worker gone
        // WaitFor runs the worker's pending hand-offs meanwhile, so a worker waiting for
        // the display can end its pass.
        trd_->Terminate();
        trd_->WaitFor();
    }
    endAnswer_ = itf_->Close();
    SetState(State::Ended);
    return endAnswer_;
}

FT_HANDLE TSession::Open(TCtlInfo* record) {
    // Read before the open: a failure box shown by it runs an event loop, whose notices
    // wait (see ModulesChanged) but whose scan button could free the record.
    const QString serial = record != nullptr ? SerialOf(*record) : QString();
    FT_HANDLE handle = nullptr;
    Busily([&](bool) {
        handle = itf_->Open(record);
        followed_ = handle != nullptr ? serial : QString();
        return State::Idle;
    });
    return handle;
}

TCtlInfo* TSession::OpenBySerial(const std::optional<std::string>& serial) {
    for (int32_t pos = 0; TCtlInfo* record = itf_->GetCtl(pos); ++pos) {
        if (!serial || FieldText(record->SerialNumber) == *serial) {
            Open(record);
            return record;
        }
    }
    return nullptr;
}

void TSession::Forget() {
    followed_.clear();
    if (state_ == State::Waiting) {
        SetState(State::Idle);
    }
}

std::optional<std::string> TSession::FollowProblem(const std::string& name) const {
    if (!options_.follow) {
        return std::nullopt;
    }
    if (followed_.isEmpty()) {
        return "the module " + name + " has no serial number to follow it by";
    }
    if (watch_ == nullptr || (!watch_->WatchesFolder() && !watch_->WatchesUsb())) {
        const QString why = watch_ != nullptr ? watch_->Problems().trimmed() : QString();
        return "cannot follow the module: " + why.toStdString();
    }
    return std::nullopt;
}

bool TSession::CycleRunning() const {
    return trd_ != nullptr ? trd_->IsRunning() : passes_.isActive();
}

void TSession::StartCycle() {
    if (trd_ != nullptr) {
        trd_->Start();
    } else if (pass_) {
        passes_.start(0);  // a pass each time the events that came meanwhile are done
    }
}

void TSession::RunPass() {
    // Stopped when the module went or a pass failed: the tick starts it again while a
    // module is open.
    if (itf_->GetHandle() == nullptr || !pass_()) {
        passes_.stop();
    }
}

void TSession::Tick() {
    if ((trd_ == nullptr && !pass_) || itf_->GetHandle() == nullptr || CycleRunning()) {
        return;
    }
    if (listOnStop_) {
        Check();  // the handle decides, as after a notice
        if (itf_->GetHandle() == nullptr || CycleRunning()) {
            return;  // gone; or back and started again
        }
    } else if (options_.stopListing != StopListing::Never && state_ == State::Idle &&
               itf_->OpenModuleGone()) {
        // The watch's notice may have come before the module's connection ended, and
        // none comes after it.
        SetState(Lose());
        return;
    }
    StartCycle();
}

void TSession::Check() {
    if (state_ == State::Busy || state_ == State::Noticed || state_ == State::Ended) {
        return;  // the listing under way decides
    }
    Busily([this](bool waiting) {
        lister_();
        return Reconcile(waiting);
    });
}

void TSession::ModulesChanged() {
    if (state_ == State::Busy || state_ == State::Noticed) {
        SetState(State::Noticed);
        return;
    }
    if (state_ == State::Ended) {
        return;
    }
    Busily([this](bool waiting) {
        lister_();
        return Reconcile(waiting);
    });
}

TSession::State TSession::Lose() {
    itf_->Close();
    const bool wait = options_.follow && !followed_.isEmpty();
    emit Lost(wait ? followed_ : QString());
    return wait ? State::Waiting : State::Idle;
}

TSession::State TSession::Reconcile(bool waiting) {
    if (itf_->GetHandle() != nullptr) {
        if (!itf_->OpenModuleGone()) {
            return State::Idle;
        }
        if (Lose() != State::Waiting) {
            return State::Idle;
        }
    } else if (!waiting) {
        return State::Idle;
    }
    // It may have come back within the same listing (gone and plugged in again while the
    // notices settled); the record of one that came back under its old socket was read
    // from the dead handle, and is opened by its serial all the same.
    for (int32_t pos = 0; TCtlInfo* record = itf_->GetCtl(pos); ++pos) {
        if (SerialOf(*record) != followed_) {
            continue;
        }
        // A failed open (the chip not ready yet, or taken by another program) leaves the
        // session waiting: the next change tries again.
        return Reopen(record) ? State::Idle : State::Waiting;
    }
    return State::Waiting;
}

bool TSession::Reopen(TCtlInfo* record) {
    // The cycle begins again from the all-lit frame, as after a double-click, even when it
    // was still on; the worker keeps its interval. Started before the open, with no handle
    // (the worker waits meanwhile; the owner's passes wait for the event loop), so that the
    // first pass on the new handle already has the start applied and never sends a byte of
    // the old cycle.
    itf_->Close();
    StartCycle();
    if (itf_->Open(record) == nullptr) {
        return false;
    }
    emit Reopened(record);
    return true;
}
