// TSession: one session with a module, for the window and the command: the whole cycle
// around the parts its owner made. The owner creates the interface and the worker (or, for
// exchanges of its own on this thread, a pass; see SetPass) and hands them to the session,
// which
// - connects the interface's notice of an open or close to the worker;
// - ticks every kTick: a module opened starts its cycle at the next tick, and a cycle
//   that stopped (a failed exchange) starts again while the module stays open;
// - watches the modules come and go (TModuleWatch): a module gone is closed, and the module
//   the user opened is followed: when it goes, the session waits for its serial number
//   and, when a module with that serial is listed again, opens it and starts the cycle
//   from the all-lit frame, at the speed set before. A module has gone only when its own
//   handle says so (its connection ended, the chip left the bus): a listing that misses
//   it (a reply late under load, a refused connect) is no proof;
// - opens the user's choice (Open; OpenBySerial for the command), and
// - ends the cycle in order (End).
// The owner displays what the session tells (Lost, Reopened). Everything here runs on the
// owner's (UI) thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Lumbus_itf.h"

class TLumtrd;
class TModuleWatch;

class TSession : public QObject {
    Q_OBJECT

public:
    // Between two ticks of the cycle.
    static constexpr std::chrono::milliseconds kTick{50};

    using Lister = std::function<void()>;
    // One exchange that the owner makes on this thread; false when it failed.
    using Pass = std::function<bool()>;

    // When a cycle that stopped lists the modules before it starts again, so that a module
    // gone is noticed although no notice of the watch may tell it.
    enum class StopListing {
        Never,          // the window: it relies on its watch and its scan button
        WhenUnwatched,  // the command: when the watch does not see both kinds of module
        Always,
    };

    struct Options {
        // A module gone that had a serial number is waited for, and opened again when it
        // comes back (the window's way; the command's with --follow). Without it the
        // session does not wait: Lost says so.
        bool follow = true;
        StopListing stopListing = StopListing::Never;
    };

    // `trd` null: the owner's pass makes the exchanges (SetPass). The session connects the
    // interface's onHandleChanged to the worker.
    TSession(TLumitf* itf, TLumtrd* trd, Options options, QObject* parent = nullptr);
    // With the default options: the window's.
    TSession(TLumitf* itf, TLumtrd* trd, QObject* parent = nullptr);
    // Ends the cycle (End) unless the owner has.
    ~TSession() override;
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;

    // Lists the modules anew into the interface; the interface's CrtCtlList unless set.
    void SetLister(Lister lister) { lister_ = std::move(lister); }
    // For a session without a worker: the cycle is `pass` run over and over on this
    // thread's event loop, each after the events that came meanwhile (notices, signals);
    // a pass that fails stops it, as a failed exchange stops the worker's.
    void SetPass(Pass pass) { pass_ = std::move(pass); }

    // Begins to watch the modules (Watch()) and to tick. `timer` is the owner's, whose
    // handler calls Tick (the window's TimerSys): the session sets it to kTick and starts
    // it. Without one the session ticks with a timer of its own. Needs the application
    // object.
    void Begin(QTimer* timer = nullptr);
    // The watch that Begin started, or null before; its Problems() say what it lacks.
    TModuleWatch* Watch() const { return watch_; }

    // Ends the cycle in order: the tick and the watch stop (no notice lists or reopens
    // while the parts go), the interface's notice to the worker is cleared, the worker ends
    // (this thread serves its last hand-off meanwhile), then the open module is closed.
    // Whether that close succeeded (nothing open counts). Once; later calls only repeat
    // the answer.
    bool End();

    // The user chose `record`: the interface opens it (closing the one open before), and
    // from now on the session follows its serial number when it opened (none otherwise).
    // The cycle starts at the next Tick. The open handle, or null.
    FT_HANDLE Open(TCtlInfo* record);
    // The command's choice, in the last listing: the module with `serial`, or without one
    // the first listed, opened as Open opens it. The record chosen (whether it opened is
    // the interface's handle), or null when none is listed so.
    TCtlInfo* OpenBySerial(const std::optional<std::string>& serial);
    // The user chose no module: nothing is followed any more; an open module stays open.
    void Forget();
    // Why the module opened (named `name` in the message) cannot be followed: it has no
    // serial number, or nothing watches for its return. Nothing when it can, or when the
    // session does not follow.
    std::optional<std::string> FollowProblem(const std::string& name) const;

    // The periodic tick: a stopped cycle starts again while a module is open. Every session
    // but the window's (which relies on its watch) first asks the handle whether the module
    // has gone, and closes it then; when the stop listing says so, it lists first too.
    void Tick();
    // The set of attached modules may have changed: lists, then reconciles (see State).
    void ModulesChanged();
    // Lists and reconciles as for a notice (a stopped cycle's look at whether the module
    // has gone).
    void Check();

    // What the session is in; changed only through SetState, which keeps every transition.
    enum class State {
        Idle,     // nothing gone: a module is open, or none was chosen or it is not waited for
        Waiting,  // the followed module has gone: one listed with its serial is opened
        Busy,     // opening or listing; a failure box shown meanwhile runs an event loop, in
                  // which a notice must not list again and free the records in use
        Noticed,  // busy, and a notice came meanwhile: taken once the work in hand is done
        Ended,    // End has run; nothing lists or opens any more
    };
    State CurrentState() const { return state_; }

    // The serial number followed (of the module the user opened last), or empty.
    QString Followed() const { return followed_; }
    // Whether the followed module has gone and the session waits for it.
    bool Waiting() const { return state_ == State::Waiting; }

signals:
    // The open module has gone and was closed. `followed` is the serial the session now
    // waits for, or empty when it does not wait (the module had none, the user chose no
    // module since, or the session does not follow).
    void Lost(const QString& followed);
    // The followed module came back: `record` (of the newest listing) is open and its
    // cycle started.
    void Reopened(TCtlInfo* record);

private:
    // The one place the state changes. Ended is final; Noticed is only entered from Busy.
    void SetState(State next);
    // Runs `work` as Busy and ends in the state it returns (Idle or Waiting), unless End
    // ran meanwhile; takes a notice that came meanwhile after it. `work` is told whether
    // the session was waiting when it began.
    template <typename Work>
    void Busily(Work work);
    // After a listing: whether the open module has gone is its handle's to say (a listing
    // that leaves it out proves nothing); one gone is closed and said (Lost). A followed
    // module that has gone is opened again when the listing has its serial. The state
    // to end in.
    State Reconcile(bool waiting);
    // The module open has gone: closed, and said; the state to end in.
    State Lose();

    // The worker's cycle, or the owner's passes.
    bool CycleRunning() const;
    void StartCycle();
    void RunPass();

    // Opens `record` in the place of whatever is open and starts its cycle; whether it
    // opened.
    bool Reopen(TCtlInfo* record);

    TLumitf* itf_;
    TLumtrd* trd_;
    const Options options_;
    bool listOnStop_;  // the stop listing as it applies to the watch that Begin started
    Lister lister_;
    Pass pass_;
    QTimer passes_;                  // runs pass_ while the owner's cycle runs
    QTimer ownTick_;                 // the tick, when the owner gives no timer
    QTimer* tick_ = nullptr;         // the timer that ticks: the owner's or ownTick_
    TModuleWatch* watch_ = nullptr;  // a child, from Begin until End
    QString followed_;
    State state_ = State::Idle;
    bool endAnswer_ = false;  // End's answer, once the state is Ended
};
