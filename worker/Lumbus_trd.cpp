#include "Lumbus_trd.h"

#include <utility>

#include "Lumbus_itf.h"
#include "Tick.h"

namespace {

constexpr uint8_t Byte(int value) {
    return static_cast<uint8_t>(value & 0xFF);
}

}  // namespace

// The base is always created suspended: a thread started from its constructor could call Execute
// before this class's members exist.
TLumtrd::TLumtrd(bool CreateSuspended) : TThread(true), tick(&GetTickCount) {
    if (!CreateSuspended) {
        Resume();
    }
}

// The body must end here, while its members and the TerminatedSet override that wakes it still
// exist.
TLumtrd::~TLumtrd() {
    Terminate();
    WaitFor();
}

void TLumtrd::Start() {
    // Running last: a stopped body that sees it on begins its pass with the rest already
    // set, so that pass shows every switch pressed and sends 0xFF, not the switch byte of
    // the cycle before or the start's 0x00 written after its decoding.
    ResetCycle();
    Running = true;
    Post(Request::Start);
}

void TLumtrd::Stop() {
    Running = false;
    Post(Request::Stop);
}

void TLumtrd::SetInterval(int32_t milliseconds) {
    Interval = milliseconds;
    Post(Request::Interval);
}

void TLumtrd::HandleChanged() {
    Post(Request::Module);
}

void TLumtrd::ResetCycle() {
    Restart = true;
    SwIn = 0;
    LedOut = 0;
}

void TLumtrd::Post(Request request) {
    {
        // Without the lock, the bump could fall between WaitRequest's test and its sleep, and the
        // wake-up would be lost.
        std::lock_guard lock(requestMutex_);
        if (request == Request::Start) {
            startPosted_ = true;
        }
        posted_.fetch_add(1);
    }
    requestPosted_.notify_all();
}

void TLumtrd::TakeRequests() {
    if (posted_.load() == taken_) {
        return;  // nothing came: the usual pass takes no lock
    }
    bool start = false;
    {
        std::lock_guard lock(requestMutex_);
        start = std::exchange(startPosted_, false);
        taken_ = posted_.load();
    }
    // Start has set these itself; a pass that began before it landed may have overwritten
    // them, so they are set again here, unless that pass has shown every switch pressed:
    // it has shown the start's frame then (or the module's own byte like it), made no
    // pacing check, and sent the frame's byte or the start's 0x00, and setting them again
    // would only show the frame a second time.
    if (start && SwDisp != 0xFF) {
        ResetCycle();
    }
}

void TLumtrd::WaitRequest(uint64_t seen) {
    std::unique_lock lock(requestMutex_);
    idle_ = true;
    idleSeen_ = seen;
    requestPosted_.wait(lock, [&] { return posted_.load() != seen || Terminated(); });
    idle_ = false;
}

bool TLumtrd::IsIdle() const {
    std::lock_guard lock(requestMutex_);
    // After a post, idle_ stays true until the body wakes, so the counter must match too.
    return idle_ && posted_.load() == idleSeen_;
}

bool TLumtrd::TimeUp() {
    NowTick = tick();
    // Signed difference: the step is due once NowTick has reached NextTick, the same
    // before, across and after the wrap of the 32-bit count.
    if (!Restart.load() && static_cast<int32_t>(NowTick - NextTick) < 0) {
        return false;
    }
    Restart = false;
    // Counted from now, so a late step is not caught up with a burst. At 0xFFFFFFF0 with 100 ms
    // this wraps to 84.
    NextTick = NowTick + static_cast<uint32_t>(Interval.load());
    return true;
}

bool TLumtrd::ChkSw() {
    // A 0 bit means pressed: 0xFB gives 0x04, hence Mode 2.
    const uint8_t pressed = Byte(~SwIn.load());
    SwDisp = pressed;
    if (pressed != 0) {
        for (int n = 0; n < 8; ++n) {
            if ((pressed >> n) & 1) {
                Mode = n;  // lowest switch number wins
                break;
            }
        }
        LedOut = pressed;  // while held, the LEDs show the held switches
    }
    LedDisp = LedOut.load();
    if (onDisplay) {
        Synchronize(onDisplay);
    }
    return pressed != 0;
}

void TLumtrd::MakePtn() {
    const int32_t k = StepNo;
    const uint8_t led = LedOut.load();
    const bool inBar = k >= 0 && k <= 15;  // the 16-step patterns act on these positions
    // StepNo survives a mode change, so it may exceed the new period: 12 carried into ModeFlash
    // gives a dark step, then 0.
    auto advance = [this, k](int32_t period) { StepNo = (k >= 0 && k + 1 < period) ? k + 1 : 0; };

    switch (Mode) {
        case ModeRotLeft: {
            const uint8_t v = Byte(led << 1);
            LedOut = v == 0 ? 0x01 : v;
            break;
        }
        case ModeRotRight: {
            const uint8_t v = Byte(led >> 1);
            LedOut = v == 0 ? 0x80 : v;
            break;
        }
        case ModeLevelLeft:
            if (inBar) {
                // Grows 0x01, 0x03 up to 0xFF at k = 7, repeats 0xFF at 8 and shrinks to 0x01 at
                // 15.
                LedOut = Byte(k <= 7 ? (2 << k) - 1 : (2 << (15 - k)) - 1);
            }
            advance(16);
            break;
        case ModeLevelRight:
            if (inBar) {
                // Negation fills the bits above: k = 1 gives -0x40, cut to 0xC0.
                LedOut = Byte(k <= 7 ? -(0x80 >> k) : -(1 << (k - 8)));
            }
            advance(16);
            break;
        case ModeFlash:
            LedOut = (k == 0 || k == 2) ? 0x0F : (k == 5 || k == 7) ? 0xF0 : 0x00;
            advance(10);
            break;
        case ModeSweep:
            if (k == 0) {
                LedOut = 0x03;
            } else if (k >= 1 && k <= 7) {
                // At k = 7 the shift gives 0x1C0, cut to 0xC0.
                LedOut = Byte(0x07 << (k - 1));
            } else if (k == 8) {
                LedOut = 0xC0;
            } else if (k >= 9 && k <= 15) {
                LedOut = Byte(0xE0 >> (k - 9));
            }
            advance(16);
            break;
        case ModeWarp: {
            static constexpr uint8_t kWarp[5] = {0x18, 0x24, 0x66, 0xC3, 0x81};
            const int32_t w = (k >= 0 && k <= 4) ? k : 0;
            LedOut = kWarp[w];
            StepNo = w + 1;  // no wrap here: the next step finds 5 and starts again at 0
            break;
        }
        case ModeStop:
            LedOut = 0x00;
            break;
        default:
            Mode = ModeStop;
            LedOut = 0x00;
            break;
    }
}

std::optional<uint8_t> TLumtrd::ModuleLink(uint8_t led) {
    uint8_t in = 0;
    if (Lumitf == nullptr || !Lumitf->SndRcv(&led, &in, 1)) {
        return std::nullopt;
    }
    return in;
}

void TLumtrd::Execute() {
    while (!Terminated()) {
        // Taken before the tests, so that a request that comes after them ends the wait.
        const uint64_t seen = posted_.load();
        if (!Running.load() || Lumitf == nullptr || Lumitf->GetHandle() == nullptr) {
            WaitRequest(seen);
            continue;
        }
        // The result can be ignored: a failed exchange clears Running, so the next test leads to
        // WaitRequest.
        Pass(&ModuleLink);
    }
}
