// TMainForm: the program's one window. It is built from the stored layout (Main_Form.ui),
// owns the USB module interface (Lumitf) and the worker thread (Trd), keeps the worker's
// cycle going while a module is open, and mirrors the module in its panels.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>

#include "FileVersion.h"
#include "Lumbus_itf.h"
#include "ui_Main_Form.h"

class TLumtrd;
class TModuleWatch;
class TSession;

class TMainForm : public QWidget, public Ui::TMainForm {
    Q_OBJECT

public:
    // Builds the window from the layout, names it after the executable, creates the
    // interface (Lumitf) and the worker (suspended) and hands them with TimerSys to the
    // session, which runs the cycle; then runs FormCreate.
    explicit TMainForm(QWidget* parent = nullptr);
    // Runs FormDestroy: the session ends the worker before the module closes.
    ~TMainForm() override;

    // The window's caption for an executable: the file name without its directory and
    // without its last extension ("demo.exe" gives "demo", "my.demo.exe" "my.demo").
    static QString CaptionFromFileName(const QString& path);

    // Fills `block` from the running executable's version block; leaves it as it was when
    // the executable has none.
    void GetFileInfo(TFixedFileInfo* block);

    // Rebuilds the module list from a new enumeration: the modules found, then five blank
    // rows; the module this program holds open is starred.
    void RefreshUsbList();

    // The display hand-off target: run on the UI thread while the worker waits. Touches
    // only the panels whose state changed.
    void UpdateDisp();
    // Fuchsia when lit, button face when not; the accessible description "点灯" (lit) or
    // "消灯" (unlit), translated. The description changes only with the colour, and Qt
    // tells a listening screen reader of each change, so it hears of each change once.
    void SetLedPanel(TPanel* panel, bool lit);
    // Money green with a lowered inner bevel when pressed, button face with none when not;
    // the accessible description "押下" (pressed) or "解放" (released), translated.
    void SetSwPanel(TPanel* panel, bool pressed);

    TLumtrd* Worker() const { return Trd; }
    // The session around the open module, and the watch whose notices it follows.
    TSession* Session() const { return session_; }
    TModuleWatch* Watch() const;
    // The record chosen last in the module list, or null.
    TCtlInfo* GetSelCtl() const { return SelCtl; }

    // Ticks every 50 ms (the session's tick) from construction on; bound to TimerSysOn.
    QTimer* TimerSys = nullptr;

public slots:
    // The handlers the layout binds by name (the two Form ones run from the constructor
    // and the destructor).
    void FormCreate();
    void FormDestroy();
    void ExitBtnClick();
    void TimerSysOn();
    void UsbScanBtnClick();
    void UsbTabShow();
    void UsbListViewDblClick();
    void EdtEnter();
    void SpeedExit();
    void SpdSetBtnClick();

private slots:
    // The session's notices: the open module has gone (and the session may wait for it),
    // or the module waited for is open again.
    void ModuleLost(const QString& followed);
    void ModuleReopened(TCtlInfo* record);

protected:
    void showEvent(QShowEvent* event) override;
    // "Speed Set" is the window's default button: Enter that no control took clicks it
    // while the status page shows.
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Shows `record` as the module chosen (after a double-click on its row, or when it came
    // back): its row starred and every other caption empty, its index, description and
    // serial number, and its description in status panel 2; for none, empty fields and
    // "USB Not Select".
    void ShowChosen(TCtlInfo* record);

    TFixedFileInfo FileInfo;
    // The record of the row double-clicked last, or null; after a scan, the open module's
    // new record (never one the scan freed).
    TCtlInfo* SelCtl = nullptr;
    TLumtrd* Trd = nullptr;
    TSession* session_ = nullptr;  // the window's child; ends and goes before Trd and Lumitf
    bool centred_ = false;         // placed in the middle of the desktop at the first showing
    std::array<TPanel*, 8> ledPanels_{};  // LED0 ... LED7: bit n of the LED byte
    std::array<TPanel*, 8> swPanels_{};   // SW0 ... SW7: bit n of the pressed switches
};

// The program's main window, created by the entry point.
extern TMainForm* MainForm;
