// TSession: one session with a module, for the window and the command. It holds the cycle's
// policy (a module opened starts its cycle at the next tick; a failed exchange stops the
// cycle, which the next tick starts again while the module stays open; a module gone is
// closed) and follows the module the user opened: when it goes, the session waits for its
// serial number and, when a module with that serial is listed again, opens it and starts
// the cycle from the all-lit frame, at the speed set before.
//
// The owner wires the parts: it gives the session the interface, the worker and the
// function that lists the modules (the window's list rebuild, or the interface's own
// listing), connects its watch's Changed() to ModulesChanged() and its timer to Tick().
// Everything here runs on the owner's (UI) thread.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "Lumbus_itf.h"

class TLumtrd;

class TSession : public QObject {
    Q_OBJECT

public:
    using Lister = std::function<void()>;

    // Without a worker (`trd` null) the owner makes the exchanges itself: the session then
    // only closes, follows and reopens, and Tick does nothing.
    TSession(TLumitf* itf, TLumtrd* trd, QObject* parent = nullptr);

    // Lists the modules anew into the interface; the interface's CrtCtlList unless set.
    void SetLister(Lister lister) { lister_ = std::move(lister); }

    // The user chose `record`: the interface opens it (closing the one open before), and
    // from now on the session follows its serial number when it opened (none otherwise).
    // The cycle starts at the next Tick. The open handle, or null.
    FT_HANDLE Open(TCtlInfo* record);
    // The module the interface holds open now (opened by the owner) is the user's choice:
    // its serial number is followed from now on (none when nothing is open).
    void Adopt();
    // The user chose no module: nothing is followed any more; an open module stays open.
    void Forget();

    // The owner's periodic tick: a stopped cycle starts again while a module is open.
    // With checkGoneOnStop it lists first, and a module that has gone is closed instead.
    void Tick();
    // The set of attached modules may have changed: lists, then Reconcile().
    void ModulesChanged();
    // Lists and closes the open module when it has gone (no notice came: an open module
    // whose exchanges failed is not opened again).
    void Check();
    // After a listing: closes the open module when the listing no longer has it, and
    // reopens the followed module when it is listed again. After a notice of a change
    // (`noticed`), an open module whose exchanges failed since the last reconciling is
    // opened again by its serial: it may have gone and come back within one notice, which
    // leaves the handle dead while the listing shows the new attachment as the open one.
    void Reconcile(bool noticed = true);

    // The serial number followed (of the module the user opened last), or empty.
    QString Followed() const { return followed_; }
    // Whether the followed module has gone and the session waits for it.
    bool Waiting() const { return waiting_; }

    // Lists before starting a stopped cycle, so that a module gone is noticed without a
    // watch (the command; the window relies on its watch and never lists on its own).
    bool checkGoneOnStop = false;

signals:
    // The open module has gone and was closed. `followed` is the serial the session now
    // waits for, or empty when it does not wait (the module had none, or the user chose
    // no module since).
    void Lost(const QString& followed);
    // The followed module came back: `record` (of the newest listing) is open and its
    // cycle started.
    void Reopened(TCtlInfo* record);

private:
    // Set while the session opens or lists: a failure box that the interface shows runs an
    // event loop, in which a notice must not list again and free the records in use. Such
    // a notice is kept (pending_) and taken once the work in hand is done.
    class Busy {
    public:
        explicit Busy(TSession* session) : session_(session) { session_->busy_ = true; }
        ~Busy() { session_->busy_ = false; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        TSession* session_;
    };
    void TakePending();

    // Opens `record` in the place of whatever is open and starts its cycle; whether it
    // opened.
    bool Reopen(TCtlInfo* record);

    TLumitf* itf_;
    TLumtrd* trd_;
    Lister lister_;
    QString followed_;
    bool waiting_ = false;
    uint64_t failedSeen_ = 0;  // the interface's failed exchanges at the last reconciling
    bool busy_ = false;
    bool pending_ = false;  // a notice came while busy_
};
