#include "Main_Form.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QShowEvent>
#include <mutex>

#include <fontconfig/fontconfig.h>

#include "ErrBox.h"
#include "FontConfigLoad.h"
#include "Keys.h"
#include "Lumbus_trd.h"
#include "ModuleWatch.h"
#include "Session.h"
#include "SpeedText.h"

TMainForm* MainForm = nullptr;

namespace {

constexpr int kFontPixels = 12;  // the window's and the list view's fonts

// The layout names the Windows fonts it was designed with; where they are missing, the
// Japanese fonts that the set-up installs stand in, so no text shows as empty boxes. The
// stand-ins are fontconfig aliases of the process's configuration: Qt then finds the font
// through fontconfig's one answer for the name, where a substitution list of Qt's own is
// gone through again, a fontconfig query for each name, for every font and weight the
// window measures. Where fontconfig refuses the rules, Qt's substitution list stands in.
void InstallFontFallbacks() {
    static const char kAliases[] =
        R"(<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <alias binding="same"><family>ＭＳ Ｐゴシック</family>
    <prefer><family>MS PGothic</family><family>IPAPGothic</family><family>IPAGothic</family></prefer>
  </alias>
  <alias binding="same"><family>ＭＳ ゴシック</family>
    <prefer><family>MS Gothic</family><family>IPAGothic</family></prefer>
  </alias>
</fontconfig>)";
    // The configuration that has the aliases, with a reference held: it stays current for
    // later windows although Qt destroys the current configuration with the application
    // object. The reference goes with the program, so that nothing is left unfreed at its
    // end. UI thread only.
    struct HeldConfig {
        FcConfig* config = nullptr;
        HeldConfig() = default;
        HeldConfig(const HeldConfig&) = delete;
        HeldConfig& operator=(const HeldConfig&) = delete;
        ~HeldConfig() {
            if (config != nullptr) {
                FcConfigDestroy(config);
            }
        }
    };
    static HeldConfig withAliases;
    FcConfig* current = FcConfigGetCurrent();
    if (current == nullptr || current == withAliases.config) {
        return;
    }
    if (FcConfigParseAndLoadFromMemory(current, reinterpret_cast<const FcChar8*>(kAliases),
                                       FcTrue) == FcTrue) {
        FcConfigReference(current);
        if (withAliases.config != nullptr) {
            FcConfigDestroy(withAliases.config);
        }
        withAliases.config = current;
        return;
    }
    QFont::insertSubstitutions(
        QStringLiteral("ＭＳ Ｐゴシック"),
        {QStringLiteral("MS PGothic"), QStringLiteral("IPAPGothic"), QStringLiteral("IPAGothic")});
    QFont::insertSubstitutions(QStringLiteral("ＭＳ ゴシック"),
                               {QStringLiteral("MS Gothic"), QStringLiteral("IPAGothic")});
}

// The layout's texts are measured as it is built (labels fit themselves to their texts):
// with the window's font at its pixel height from the start, each text is measured and its
// font loaded once, not first at the default size and again at this one. The layout's font
// names the family alone, which keeps the height from the application's font for the window
// class.
void UseWindowFontHeight() {
    QFont font = QApplication::font("TMainForm");
    if (font.pixelSize() != kFontPixels) {
        font.setPixelSize(kFontPixels);
        QApplication::setFont(font, "TMainForm");
    }
}

void SetPixelHeight(QWidget* widget, int pixels) {
    QFont font = widget->font();
    font.setPixelSize(pixels);
    widget->setFont(font);
}

constexpr int32_t kBlankRows = 5;       // after the modules found, always
constexpr QRgb kFuchsia = 0xFF00FF;     // a lit LED
constexpr QRgb kMoneyGreen = 0xC0DCC0;  // a pressed switch

// A screen reader names an LED or switch panel by its caption and reads its state in its
// description, which changes with the panel's colour; the states are in the window's
// language.
QString LedState(bool lit) {
    return lit ? TMainForm::tr("点灯") : TMainForm::tr("消灯");
}
QString SwitchState(bool pressed) {
    return pressed ? TMainForm::tr("押下") : TMainForm::tr("解放");
}

// The main window is a window (a frame, through AT-SPI) to a screen reader, named with its
// caption, as a main window of Qt's is; Qt makes any other top-level widget a "client"
// area.
QAccessibleInterface* MainFormAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("TMainForm") && object != nullptr && object->isWidgetType()) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    }
    return nullptr;
}

// A device record's text field, which holds UTF-8.
template <size_t N>
QString FieldQText(const char (&field)[N]) {
    const std::string_view text = FieldText(field);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A row's data: the record it shows (not owned), or none for a blank row.
QVariant RowData(TCtlInfo* record) {
    return QVariant::fromValue(static_cast<void*>(record));
}

TCtlInfo* RecordOf(const QVariant& data) {
    return static_cast<TCtlInfo*>(data.value<void*>());
}

// The busy cursor over the program's windows while this lives.
class BusyCursor {
public:
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
    static std::once_flag accessibleFactory;
    std::call_once(accessibleFactory, [] { QAccessible::installFactory(MainFormAccessible); });
    lumbus_fonts::AwaitFontConfigLoad();  // before the layout measures its first text
    InstallFontFallbacks();
    UseWindowFontHeight();
    setupUi(this);

    // What the layout file cannot hold: the border, the fonts' pixel heights and the timer.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(geometry().size());
    SetPixelHeight(this, kFontPixels);
    SetPixelHeight(UsbListView, kFontPixels);
    ledPanels_ = {LED0, LED1, LED2, LED3, LED4, LED5, LED6, LED7};
    swPanels_ = {SW0, SW1, SW2, SW3, SW4, SW5, SW6, SW7};
    for (TPanel* panel : ledPanels_) {
        panel->setAccessibleName(panel->caption());
        panel->setAccessibleDescription(LedState(false));  // as designed
    }
    for (TPanel* panel : swPanels_) {
        panel->setAccessibleName(panel->caption());
        panel->setAccessibleDescription(SwitchState(false));
    }
    TimerSys = new QTimer(this);
    TimerSys->setObjectName(QStringLiteral("TimerSys"));
    connect(TimerSys, &QTimer::timeout, this, &TMainForm::TimerSysOn);

    setWindowTitle(CaptionFromFileName(QCoreApplication::applicationFilePath()));
    Lumitf = new TLumitf;
    Lumitf->onShowErr = &ShowErrBox;
    Trd = new TLumtrd(true);
    Trd->onDisplay = [this] { UpdateDisp(); };
    // The session runs the cycle with the parts: it ticks TimerSys from now on, and the list
    // follows modules as they come and go, on either page. It lists through the window, so
    // that rows never point to freed records.
    session_ = new TSession(Lumitf, Trd, this);
    session_->SetLister([this] { RefreshUsbList(); });
    connect(session_, &TSession::Lost, this, &TMainForm::ModuleLost);
    connect(session_, &TSession::Reopened, this, &TMainForm::ModuleReopened);
    session_->Begin(TimerSys);
    // Without a watch (no inotify, no netlink) the list changes by the scan button only.
    if (const QString problems = session_->Watch()->Problems(); !problems.isEmpty()) {
        qWarning("%s", qPrintable(problems.trimmed()));
    }

    FormCreate();
}

TMainForm::~TMainForm() {
    hide();
    FormDestroy();
}

TModuleWatch* TMainForm::Watch() const {
    return session_ != nullptr ? session_->Watch() : nullptr;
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
    StatusPanel2->setText(tr("USB Not Select"));
    GetFileInfo(&FileInfo);
    StatusPanel3->setText(FileVersionText(FileInfo));
    Speed->Tag = kSpeedDefault;
    Speed->setText(QString::number(Speed->Tag));
    Trd->Resume();
}

void TMainForm::FormDestroy() {
    // The session ends the cycle in its order: the timer and the watch stop, the worker
    // ends (serving a hand-off to UpdateDisp that it waits for), the module closes.
    if (session_ != nullptr) {
        session_->End();
        delete session_;
        session_ = nullptr;
    }
    delete Trd;
    Trd = nullptr;
    delete Lumitf;
    Lumitf = nullptr;
}

void TMainForm::ExitBtnClick() {
    close();
}

void TMainForm::TimerSysOn() {
    // A module open with its cycle stopped (just opened, or after a failed exchange) is
    // started again.
    if (session_ != nullptr) {
        session_->Tick();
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
    if (IsPlainEnter(*event) && SpdSetBtn->isVisible() && SpdSetBtn->isEnabled()) {
        SpdSetBtn->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TMainForm::RefreshUsbList() {
    // The enumeration waits for the modules' answers (at most about half a second for
    // those that do not answer); the window does not repaint meanwhile.
    const BusyCursor busy;
    // The rows go before the enumeration frees the records they point to.
    UsbListView->setRowCount(0);
    const bool chosen = SelCtl != nullptr;
    SelCtl = nullptr;
    const int32_t count = Lumitf->CrtCtlList();
    // A refused module folder lists no virtual module: the status bar's first panel says
    // so, its tool tip and its description say why.
    const QString folderProblem = QString::fromStdString(ModuleFolderProblem());
    StatusPanel0->setText(folderProblem.isEmpty() ? QString() : tr("仮想モジュールなし"));
    StatusPanel0->setToolTip(folderProblem);
    StatusPanel0->setAccessibleDescription(folderProblem);
    // The window's choice follows the interface's, which moves to the open module's new
    // record (or null); a blank row chosen last stays chosen.
    if (chosen) {
        SelCtl = Lumitf->GetSelCtl();
    }
    for (int32_t p = 0; p < count + kBlankRows; ++p) {
        TCtlInfo* record = Lumitf->GetCtl(p);
        if (record == nullptr) {
            UsbListView->AddRow({QString(), QString(), QString(), QString()});
            continue;
        }
        UsbListView->AddRow(
            {record->Opened ? QStringLiteral("*") : QString(), QString::number(record->Index),
             FieldQText(record->Description), FieldQText(record->SerialNumber)},
            RowData(record));
    }
}

void TMainForm::UsbScanBtnClick() {
    RefreshUsbList();
}

void TMainForm::UsbTabShow() {
    // The page's tag says whether it has been shown (and listed) once: 0 until then, then 1.
    if (UsbTab->Tag != 0) {
        return;
    }
    UsbTab->Tag = 1;
    RefreshUsbList();
    // The pending window events, with the list laid out for its new rows first (Qt would
    // do it on a timer): its scroll bars come and go in the events that this posts, and
    // the width that the columns share is known once they ran.
    UsbListView->doItemsLayout();
    QCoreApplication::processEvents();
    int remaining = UsbListView->viewport()->width();
    int description = -1;
    for (int column = 0; column < UsbListView->columnCount(); ++column) {
        const QTableWidgetItem* head = UsbListView->horizontalHeaderItem(column);
        // The caption in the window's language: the layout's text as translated.
        if (head != nullptr && head->text() == tr("記述")) {
            description = column;
        } else {
            remaining -= UsbListView->columnWidth(column);
        }
    }
    if (description >= 0) {
        UsbListView->SetClampedColumnWidth(description, remaining);
    }
}

void TMainForm::UsbListViewDblClick() {
    // Bound to a double-click in the list and to Enter on its focused row alike. After a
    // scan no row has the focus until one is clicked or reached with the keyboard; a
    // double-click below the rows then has nothing to act on.
    const int row = UsbListView->currentRow();
    if (row < 0 || row >= UsbListView->rowCount()) {
        return;
    }
    TCtlInfo* record = RecordOf(UsbListView->RowData(row));
    ShowChosen(record);
    if (record == nullptr) {
        session_->Forget();  // no module comes back by itself after this
        return;              // an open module stays open and its cycle goes on
    }
    // A failure is recorded by the interface; with no module open the worker never starts.
    session_->Open(record);
}

void TMainForm::ShowChosen(TCtlInfo* record) {
    SelCtl = record;
    for (int r = 0; r < UsbListView->rowCount(); ++r) {
        if (QTableWidgetItem* caption = UsbListView->item(r, 0)) {
            const bool chosen = record != nullptr && RecordOf(UsbListView->RowData(r)) == record;
            caption->setText(chosen ? QStringLiteral("*") : QString());
        }
    }
    if (record == nullptr) {
        SelUsbIdx->clear();
        SelUsbDesc->clear();
        SelUsbSerNo->clear();
        StatusPanel2->setText(tr("USB Not Select"));
        return;
    }
    SelUsbIdx->setText(QString::number(record->Index));
    SelUsbDesc->setText(FieldQText(record->Description));
    SelUsbSerNo->setText(FieldQText(record->SerialNumber));
    StatusPanel2->setText(FieldQText(record->Description));
}

void TMainForm::ModuleLost(const QString& followed) {
    if (!followed.isEmpty()) {
        StatusPanel2->setText(tr("%1 の接続待ち").arg(followed));
    }
}

void TMainForm::ModuleReopened(TCtlInfo* record) {
    // As after a double-click on its row of the listing just made.
    ShowChosen(record);
}

void TMainForm::UpdateDisp() {
    const uint8_t led = Trd->LedDisp;
    const uint8_t sw = Trd->SwDisp;
    for (size_t n = 0; n < ledPanels_.size(); ++n) {
        SetLedPanel(ledPanels_[n], ((led >> n) & 1u) != 0);
    }
    for (size_t n = 0; n < swPanels_.size(); ++n) {
        SetSwPanel(swPanels_[n], ((sw >> n) & 1u) != 0);
    }
}

void TMainForm::SetLedPanel(TPanel* panel, bool lit) {
    const QColor wanted = lit ? QColor(kFuchsia) : TPanel::ButtonFace();
    if (panel->color() != wanted) {
        panel->setColor(wanted);
        panel->setAccessibleDescription(LedState(lit));  // Qt tells a listening reader
    }
}

void TMainForm::SetSwPanel(TPanel* panel, bool pressed) {
    const QColor face = TPanel::ButtonFace();
    const QColor wanted = pressed ? QColor(kMoneyGreen) : face;
    if (panel->color() != wanted) {
        panel->setColor(wanted);
        panel->setBevelInner(wanted != face ? TPanel::bvLowered : TPanel::bvNone);
        panel->setAccessibleDescription(SwitchState(pressed));
    }
}

void TMainForm::EdtEnter() {
    auto* edit = qobject_cast<TExEdit*>(sender());
    if (edit == nullptr) {
        return;
    }
    edit->setFocus();
    edit->selectAll();
    // Entered with the mouse, the press that gave the focus places the cursor after this
    // has run; select again once it has.
    QMetaObject::invokeMethod(
        edit,
        [edit] {
            if (edit->hasFocus()) {
                edit->selectAll();
            }
        },
        Qt::QueuedConnection);
}

void TMainForm::SpeedExit() {
    const int32_t speed = SpeedFromText(Speed->text().toStdString());
    Speed->setText(QString::number(speed));
    Speed->Tag = speed;  // the entry's tag: the valid speed that "Speed Set" applies
}

void TMainForm::SpdSetBtnClick() {
    Trd->Stop();
    Trd->SetInterval(Speed->Tag);
    Trd->Start();
}
