#include "ui/Main_Form.h"

#include <QCoreApplication>
#include <QFont>
#include <QKeyEvent>
#include <QScreen>
#include <QShowEvent>
#include <chrono>

#include "worker/Lumbus_trd.h"

TMainForm* MainForm = nullptr;

namespace {

constexpr std::chrono::milliseconds kTimerSysInterval{50};
constexpr int kFontPixels = 12;   // the window's and the list view's fonts
constexpr int kStartSpeed = 100;  // milliseconds between pattern steps at every start

// The layout names the Windows fonts it was designed with; where they are missing, the
// Japanese fonts that the set-up installs stand in, so no text shows as empty boxes.
void InstallFontFallbacks() {
    const QStringList proportional = {QStringLiteral("MS PGothic"), QStringLiteral("IPAPGothic"),
                                      QStringLiteral("IPAGothic")};
    const QStringList fixed = {QStringLiteral("MS Gothic"), QStringLiteral("IPAGothic")};
    QFont::insertSubstitutions(QStringLiteral("ＭＳ Ｐゴシック"), proportional);
    QFont::insertSubstitutions(QStringLiteral("ＭＳ ゴシック"), fixed);
}

void SetPixelHeight(QWidget* widget, int pixels) {
    QFont font = widget->font();
    font.setPixelSize(pixels);
    widget->setFont(font);
}

}  // namespace

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
    InstallFontFallbacks();
    setupUi(this);

    // What the layout file cannot hold: the border, the fonts' pixel heights and the timer.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(geometry().size());
    SetPixelHeight(this, kFontPixels);
    SetPixelHeight(UsbListView, kFontPixels);
    TimerSys = new QTimer(this);
    TimerSys->setObjectName(QStringLiteral("TimerSys"));
    TimerSys->setInterval(kTimerSysInterval);
    connect(TimerSys, &QTimer::timeout, this, &TMainForm::TimerSysOn);
    TimerSys->start();

    setWindowTitle(CaptionFromFileName(QCoreApplication::applicationFilePath()));
    Lumitf = new TLumitf;
    Trd = new TLumtrd(true);
    Trd->OnDisplay = [this] { UpdateDisp(); };

    FormCreate();
}

TMainForm::~TMainForm() {
    hide();
    FormDestroy();
}

QString TMainForm::CaptionFromFileName(const QString& path) {
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype point = name.lastIndexOf(QLatin1Char('.'));
    return point < 0 ? name : name.left(point);
}

void TMainForm::GetFileInfo(TFixedFileInfo* block) {
    ReadFixedFileInfo("/proc/self/exe", block);
}

void TMainForm::FormCreate() {
    // Panel 0 takes what the other panels leave of the bar.
    int width = StatusBar->width();
    for (int i = 1; i < StatusBar->PanelCount(); ++i) {
        width -= StatusBar->Panel(i)->panelWidth();
    }
    StatusPanel0->setPanelWidth(width);
    PageControl->setCurrentIndex(0);
    StatusPanel2->setText(QStringLiteral("USB Not Select"));
    GetFileInfo(&FileInfo);
    StatusPanel3->setText(FileVersionText(FileInfo));
    Speed->Tag = kStartSpeed;
    Speed->setText(QString::number(Speed->Tag));
    Trd->Resume();
}

void TMainForm::FormDestroy() {
    TimerSys->stop();
    if (Trd != nullptr) {
        // WaitFor runs the worker's pending hand-offs meanwhile, so a worker waiting for
        // UpdateDisp can end its pass.
        Trd->Terminate();
        Trd->WaitFor();
        delete Trd;
        Trd = nullptr;
    }
    delete Lumitf;  // closes an open module
    Lumitf = nullptr;
}

void TMainForm::ExitBtnClick() {
    close();
}

void TMainForm::TimerSysOn() {
    if (Lumitf != nullptr && Lumitf->GetHandle() != nullptr && Trd != nullptr &&
        !Trd->IsRunning()) {
        Trd->Start();
    }
}

void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Centred on the desktop when first shown, frame included (the frame is known by now).
    if (!centred_ && !event->spontaneous()) {
        centred_ = true;
        if (const QScreen* desktop = screen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(desktop->availableGeometry().center());
            move(frame.topLeft());
        }
    }
}

void TMainForm::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool plain =
        !(event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier));
    if (enter && plain && SpdSetBtn->isVisible() && SpdSetBtn->isEnabled()) {
        SpdSetBtn->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TMainForm::UpdateDisp() {
    // built with the status page
}

void TMainForm::SetLedPanel(TPanel*, bool) {
    // built with the status page
}

void TMainForm::SetSwPanel(TPanel*, bool) {
    // built with the status page
}

void TMainForm::UsbScanBtnClick() {
    // built with the device selection page
}

void TMainForm::UsbTabShow() {
    // built with the device selection page
}

void TMainForm::UsbListViewDblClick() {
    // built with the device selection page
}

void TMainForm::EdtEnter() {
    // built with the status page
}

void TMainForm::SpeedExit() {
    // built with the status page
}

void TMainForm::SpdSetBtnClick() {
    // built with the status page
}
