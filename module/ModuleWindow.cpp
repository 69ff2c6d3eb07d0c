/*
 * Draws the module's board with Qt widgets and turns mouse and keyboard input into switch signals.
 * Events from another thread gather in a locked queue; one queued call then has the UI thread take
 * them and update the lamps or the status line. In the other direction a button or a number key
 * ends in the same two signals, which carry the switch number, so whoever connects to them passes
 * the change on to the module.
 */
#include "ModuleWindow.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPainter>
#include <QVBoxLayout>
#include <utility>

namespace lumbus_module {

// A round lamp, red when lit.
class LedIndicator : public QWidget {
public:
    explicit LedIndicator(QWidget* parent) : QWidget(parent) { setFixedSize(28, 28); }

    bool Lit() const { return lit_; }
    // Repaints on a change alone: ShowEvent sets all eight lamps for each Led event, so a byte
    // that differs in one bit redraws one lamp.
    void SetLit(bool lit) {
        if (lit != lit_) {
            lit_ = lit;
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::black, 1.5));
        painter.setBrush(lit_ ? QColor(255, 40, 40) : QColor(90, 20, 20));
        // The inset leaves a 22 by 22 circle in the 28 by 28 widget, with room for the outline,
        // which would otherwise be cut at the edge.
        painter.drawEllipse(rect().adjusted(3, 3, -3, -3));
    }

private:
    bool lit_ = false;
};

namespace {

// Keys 0..7 hold the switch of that number; -1 for any other key.
int SwitchOfKey(const QKeyEvent* event) {
    const int key = event->key();
    return key >= Qt::Key_0 && key <= Qt::Key_7 ? key - Qt::Key_0 : -1;
}

}  // namespace

ModuleWindow::ModuleWindow(const QString& serial, const QString& description, QWidget* parent)
    : QWidget(parent) {
    setWindowTitle(tr("Lumbus 仮想モジュール %1").arg(serial));
    // The buttons refuse the focus, so the window must accept it itself or the number keys would
    // not arrive.
    setFocusPolicy(Qt::StrongFocus);

    auto* layout = new QVBoxLayout(this);
    auto* identity = new QLabel(tr("シリアル: %1\n記述: %2").arg(serial, description), this);
    identity->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(identity);

    auto* board = new QGridLayout;
    for (int column = 0; column < 8; ++column) {
        const int n = 7 - column;  // LED 7 and SW7 at the left
        auto* led = new LedIndicator(this);
        auto* ledName = new QLabel(QStringLiteral("LED%1").arg(n), this);
        auto* button = new QPushButton(QStringLiteral("SW%1").arg(n), this);
        button->setFocusPolicy(Qt::NoFocus);  // keys go to the window, not to a button
        board->addWidget(led, 0, column, Qt::AlignHCenter);
        board->addWidget(ledName, 1, column, Qt::AlignHCenter);
        board->addWidget(button, 2, column);
        // Uses pressed and released, not clicked, so a switch stays held as long as the mouse
        // holds it.
        connect(button, &QPushButton::pressed, this, [this, n] { emit SwitchPressed(n); });
        connect(button, &QPushButton::released, this, [this, n] { emit SwitchReleased(n); });
        leds_[static_cast<std::size_t>(n)] = led;
        switches_[static_cast<std::size_t>(n)] = button;
    }
    layout->addLayout(board);

    status_ = new QLabel(this);
    layout->addWidget(status_);
}

void ModuleWindow::ShowEvent(const ModuleEvent& event) {
    using Kind = ModuleEvent::Kind;
    switch (event.kind) {
        case Kind::Attached:
            status_->setText(tr("接続済み: プログラム待ち"));
            break;
        case Kind::Detached:
            status_->setText(tr("切断"));
            break;
        case Kind::Open:
            status_->setText(tr("プログラムがオープン中"));
            break;
        case Kind::Close:
            status_->setText(tr("接続済み: プログラム待ち"));
            break;
        case Kind::Led:
            // Bit n drives lamp n: 0x81 lights LED 7 and LED 0 and darkens the rest.
            for (std::size_t n = 0; n < leds_.size(); ++n) {
                leds_[n]->SetLit((event.led >> n & 1) != 0);
            }
            break;
        // These leave the window as it is; a Reset, for one, does not darken the lamps.
        case Kind::Reset:
        case Kind::Purge:
        case Kind::Answer:
        case Kind::Late:
        case Kind::Synced:
            break;
        case Kind::Error:
            status_->setText(QString::fromStdString(event.text));
            break;
    }
}

void ModuleWindow::PostEvent(ModuleEvent event) {
    bool first = false;
    {
        std::lock_guard lock(postedMutex_);
        first = posted_.empty();
        posted_.push_back(std::move(event));
    }
    // One call wakes the UI thread for all that are posted before it runs: it takes the
    // whole queue, and a later event finds the queue empty again and posts another.
    if (first) {
        QMetaObject::invokeMethod(this, "ShowPosted", Qt::QueuedConnection);
    }
}

void ModuleWindow::ShowPosted() {
    std::vector<ModuleEvent> events;
    {
        std::lock_guard lock(postedMutex_);
        // The swap empties the queue under the lock, and the widgets are updated after it is
        // released, so a posting thread never waits for them.
        events.swap(posted_);
    }
    for (const ModuleEvent& event : events) {
        ShowEvent(event);
    }
}

// `n` must be 0 to 7; it is not checked.
bool ModuleWindow::LedLit(int n) const {
    return leds_[static_cast<std::size_t>(n)]->Lit();
}

void ModuleWindow::keyPressEvent(QKeyEvent* event) {
    const int n = SwitchOfKey(event);
    if (n < 0) {
        QWidget::keyPressEvent(event);
        return;
    }
    // A held key repeats its events; skipping the repeats gives one press per hold.
    if (!event->isAutoRepeat()) {
        // setDown changes only the button's look and emits nothing, so the signal is sent by hand.
        SwitchButton(n)->setDown(true);
        emit SwitchPressed(n);
    }
}

void ModuleWindow::keyReleaseEvent(QKeyEvent* event) {
    const int n = SwitchOfKey(event);
    if (n < 0) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    // Repeats can bring releases too, which would let the switch go while the key is still down.
    if (!event->isAutoRepeat()) {
        SwitchButton(n)->setDown(false);
        emit SwitchReleased(n);
    }
}

}  // namespace lumbus_module
