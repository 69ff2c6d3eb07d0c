// The main window on real widgets: the stored layout (controls, geometry, texts, fonts,
// bindings), the keyboard (tab order, default button, Enter at start), the state after
// the create handler, the LED and switch panels (as drawn and as a screen reader reads
// them) and the speed entry. The life with a module open is in mainform_life_test and in
// the end-to-end tests.
#include <QAccessible>
#include <QFontInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QPushButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <vector>

#include "LightModes.h"
#include "Lumbus_trd.h"
#include "Main_Form.h"
#include "paint_counter.h"
#include "panels.h"
#include "speed_cases.h"

namespace {

// Searches the whole widget tree below the form by object name, so nested controls such as Speed
// are found too. The result is null when no widget has that name; controls() and texts() check for
// that before using it.
QWidget* Child(const TMainForm& form, const QString& name) {
    return form.findChild<QWidget*>(name);
}

using test_support::FrameText;
using test_support::PaintCounter;
using test_support::Panels;
using test_support::Shown;

// The frame that a screen reader reads from the panels, as Shown() gives it: each LED
// panel named "LEDn" and described "点灯" (lit) or "消灯" (unlit), each switch panel named
// "SWn" and described "押下" (pressed) or "解放" (released), in the window's own language.
// A panel that reads otherwise is named instead.
QString AccessibleFrame(const Panels& panels) {
    // Bit n of each byte stands for panel n, the same packing the hand-off tests use: with LED0
    // and LED7 reading as lit, led ends as 0x81.
    uint8_t led = 0;
    uint8_t sw = 0;
    for (size_t n = 0; n < 8; ++n) {
        const struct {
            TPanel* panel;
            QString name;
            QString on;
            QString off;
            uint8_t* byte;
        } reads[] = {
            {panels.led[n], QStringLiteral("LED%1").arg(n), "点灯", "消灯", &led},
            {panels.sw[n], QStringLiteral("SW%1").arg(n), "押下", "解放", &sw},
        };
        // The LED and the switch of one position share this loop, and `byte` sends the bit to the
        // right total. The early returns give an object name instead of a frame, so a comparison
        // with FrameText() fails and shows which panel was misread.
        for (const auto& read : reads) {
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(read.panel);
            if (iface == nullptr || iface->text(QAccessible::Name) != read.name) {
                return read.panel->objectName();
            }
            // The description must be exactly one of the two words. An empty or foreign text
            // therefore fails and is not counted as off.
            const QString state = iface->text(QAccessible::Description);
            if (state != read.on && state != read.off) {
                return read.panel->objectName();
            }
            *read.byte = static_cast<uint8_t>(*read.byte | (state == read.on ? 1u << n : 0u));
        }
    }
    return FrameText(led, sw);
}

// Keyboard tests need an active window, because QApplication::focusWidget() is null while no
// window of the application has the focus. Returns false when activation times out, so callers
// wrap it in QVERIFY.
bool ShowAndActivate(TMainForm& form) {
    form.show();
    QApplication::setActiveWindow(&form);
    return QTest::qWaitForWindowActive(&form);
}

}  // namespace

// Qt Test runs the private slots in the order of declaration. Where a slot X has a partner X_data,
// the partner fills the table first and X then runs once per row. The tests that need a window
// build their own TMainForm on the stack, so no state passes from one to the next through the
// form.
class MainFormTest : public QObject {
    Q_OBJECT

private slots:
    void controls_data();
    void controls();
    void texts_data();
    void texts();
    void statusBarPanels();
    void listViewColumns();
    void fontsHaveEveryGlyph();
    void bindingsConnect();
    void windowIsFixedAndCentred();

    void startState();
    void captionRule_data();
    void captionRule();

    void tabOrder_data();
    void tabOrder();
    void enterKey_data();
    void enterKey();
    void enterRightAfterStartCloses();

    void usbPageFitsTheDescriptionColumn();

    void panels_data();
    void panels();
    void handOffTouchesOnlyChangedPanels();
    void speedTexts_data();
    void speedTexts();
    void entrySelectsAll_data();
    void entrySelectsAll();
    void speedSet_data();
    void speedSet();
};

void MainFormTest::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");

    // The control's name serves both as the row's tag and as its first column, so a failure report
    // names the control.
    auto row = [](const char* name, const char* kind, const char* parent, QRect r) {
        QTest::newRow(name) << name << kind << parent << r;
    };
    row("ExitBtn", "QPushButton", "MainForm", {8, 8, 65, 37});
    row("PageControl", "QTabWidget", "MainForm", {8, 56, 455, 245});
    row("StatusBar", "TStatusBar", "MainForm", {0, 307, 472, 19});
    for (int n = 0; n < 8; ++n) {
        const QByteArray led = "LED" + QByteArray::number(n);
        const QByteArray sw = "SW" + QByteArray::number(n);
        // Panels run from right to left: LED0 is at x = 344 and LED7 at 344 - 280 = 64, so the row
        // reads like a binary number with bit 0 on the right. A step of 40 leaves 7 pixels between
        // panels 33 wide.
        QTest::newRow(led) << QString(led) << "TPanel"
                           << "StatusTab" << QRect(344 - 40 * n, 128, 33, 33);
        // The switch sits straight below the LED of the same number: 128 + 33 + 4 = 165 leaves a
        // gap of 4 pixels.
        QTest::newRow(sw) << QString(sw) << "TPanel"
                          << "StatusTab" << QRect(344 - 40 * n, 165, 33, 33);
    }
    // Geometry is relative to the direct parent. Speed and SpdSetBtn are children of PanelStatus,
    // so their coordinates count from that panel's corner and not from the tab page.
    row("PanelStatus", "TPanel", "StatusTab", {8, 8, 433, 97});
    row("Speed", "TExEdit", "PanelStatus", {368, 16, 33, 20});
    row("SpdSetBtn", "QPushButton", "PanelStatus", {344, 40, 75, 25});
    row("UsbScanBtn", "QPushButton", "UsbTab", {360, 168, 83, 25});
    row("UsbListView", "TListView", "UsbTab", {8, 8, 433, 97});
    row("SelUsbGrp", "QGroupBox", "UsbTab", {8, 112, 313, 89});
    row("SelUsbIdx", "QLineEdit", "SelUsbGrp", {72, 16, 121, 20});
    row("SelUsbDesc", "QLineEdit", "SelUsbGrp", {72, 38, 225, 20});
    row("SelUsbSerNo", "QLineEdit", "SelUsbGrp", {72, 60, 121, 20});
}

void MainFormTest::controls() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);

    TMainForm form;
    QWidget* w = Child(form, name);
    QVERIFY(w != nullptr);
    // inherits() goes by the class name in the meta-object and also accepts subclasses, so a
    // control may be replaced by a derived type without changing the table.
    QVERIFY(w->inherits(kind.toLatin1()));
    QCOMPARE(w->parentWidget()->objectName(), parent);
    QCOMPARE(w->geometry(), geometry);
}

void MainFormTest::texts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("edge");  // which edge stays where designed: left or right

    // Rows that give no edge get an empty string, and texts() then leaves out the geometry checks.
    // Only the labels pass one.
    auto row = [](const char* name, const char* prop, const char* text, const char* edge = "") {
        QTest::newRow(name) << name << QByteArray(prop) << QString::fromUtf8(text) << edge;
    };
    row("ExitBtn", "text", "終了");
    row("SpdSetBtn", "text", "Speed Set");
    row("UsbScanBtn", "text", "USBスキャン");
    row("SelUsbGrp", "title", "　選択USB情報　");
    row("Speed", "toolTip", "20-500");
    row("UsbListView", "toolTip", "ダブルクリックでオープン");
    row("LED5", "caption", "LED5");
    row("SW7", "caption", "SW7");
    row("PanelStatus", "caption", "");
    // Labels: text, and the edge that the self-sizing keeps.
    for (int n = 0; n < 8; ++n) {
        const QByteArray sw = "LabelSw" + QByteArray::number(n);
        // The switch labels form two columns: SW0 to SW3 end at x = 174 and SW4 to SW7 at x = 46.
        // The legends start 10 pixels further right, at 184 and 56.
        QTest::newRow(sw) << QString(sw) << QByteArray("text") << "SW" + QString::number(n)
                          << QString(n < 4 ? "right:174" : "right:46");
        // The legend is a string_view, which need not end in a null character, so it is converted
        // with its explicit length. The index is the switch number, which ties light mode n to
        // SWn.
        const std::string_view legend = kLightModes[static_cast<std::size_t>(n)].japanese;
        QTest::newRow(sw + "exp") << QString(sw + "exp") << QByteArray("text")
                                  << QString::fromUtf8(legend.data(),
                                                       static_cast<qsizetype>(legend.size()))
                                  << QString(n < 4 ? "left:184" : "left:56");
    }
    row("LabelSpeed", "text", "スピード", "right:361");
    row("LabelSpeedmS", "text", "mS", "left:404");
    row("LabelUsbIdx", "text", "Index", "left:13");
    row("LabelUsbDesc", "text", "Description", "left:11");
    row("LabelUsbSerNo", "text", "SerialNo", "left:12");
}

void MainFormTest::texts() {
    QFETCH(QString, name);
    QFETCH(QByteArray, property);
    QFETCH(QString, text);
    QFETCH(QString, edge);

    TMainForm form;
    QWidget* w = Child(form, name);
    QVERIFY(w != nullptr);
    // The property is read by name through the meta-object, so one check serves `text`, `title`,
    // `caption` and `toolTip` on different widget classes.
    QCOMPARE(w->property(property).toString(), text);
    if (!edge.isEmpty()) {
        // The part after the colon is the coordinate: "right:174" gives 174.
        const int at = edge.section(QLatin1Char(':'), 1).toInt();
        const QRect g = w->geometry();
        // The right edge is taken as x plus width, because QRect::right() is one less for
        // historical reasons. A label 30 wide with "right:174" must start at x = 144.
        QCOMPARE(edge.startsWith(QLatin1String("right")) ? g.x() + g.width() : g.x(), at);
        // A self-sizing label is exactly as wide as its text in its own font. With one edge fixed,
        // a change of font moves only the other edge.
        QCOMPARE(g.width(), w->fontMetrics().horizontalAdvance(text));
    }
}

void MainFormTest::statusBarPanels() {
    TMainForm form;
    QCOMPARE(form.StatusBar->PanelCount(), 4);
    // The widths add up to 472, the full width of the status bar and of the window.
    const int widths[] = {152, 100, 120, 100};  // panel 0 refitted by the create handler
    const char* texts[] = {"", "Progress", "USB Not Select", "Ver0.00 r0 b0"};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(form.StatusBar->Panel(i)->panelWidth(), widths[i]);
        QCOMPARE(form.StatusBar->Panel(i)->text(), QString::fromLatin1(texts[i]));
    }
    // Alignment is a set of flags that may also hold a vertical part, so the test looks for the
    // one bit and does not compare the whole value.
    QVERIFY(form.StatusBar->Panel(3)->alignment() & Qt::AlignRight);
    QVERIFY(form.StatusBar->Panel(2)->alignment() & Qt::AlignLeft);
    // The status bar keeps the font Qt gives to QStatusBar, not the 12-pixel font set for the
    // form.
    QCOMPARE(form.StatusBar->font(), QApplication::font("QStatusBar"));
}

void MainFormTest::listViewColumns() {
    TMainForm form;
    TListView* view = form.UsbListView;
    const QStringList captions = {QStringLiteral("S"), QStringLiteral("No"),
                                  QString::fromUtf8("記述"), QString::fromUtf8("シリアルＮｏ")};
    QCOMPARE(view->columnCount(), 4);
    for (int c = 0; c < 4; ++c) {
        QCOMPARE(view->horizontalHeaderItem(c)->text(), captions[c]);
    }
    QVERIFY(view->horizontalHeaderItem(1)->textAlignment() & Qt::AlignRight);
    QCOMPARE(view->columnWidth(0), 18);
    QCOMPARE(view->columnWidth(1), 24);
    QCOMPARE(view->columnWidth(3), 110);
    // The description column has a lower limit of 160. Its maximum of 0 is no cap, as
    // usbPageFitsTheDescriptionColumn() expects the column to take the width that is left over.
    QCOMPARE(view->ColumnLimits(2).min, 160);
    QCOMPARE(view->ColumnLimits(2).max, 0);
    QCOMPARE(view->ColumnLimits(3).max, 110);
    QCOMPARE(view->rowCount(), 0);  // nothing is listed before the page is first shown
}

void MainFormTest::fontsHaveEveryGlyph() {
    TMainForm form;
    QCOMPARE(form.font().pixelSize(), 12);
    QCOMPARE(form.UsbListView->font().pixelSize(), 12);
    // QFontInfo tells which font was really matched on this machine, while QFont::family() would
    // only repeat the one asked for.
    QVERIFY(QFontInfo(form.font()).family().contains(QLatin1String("Gothic")));
    QVERIFY(QFontInfo(form.UsbListView->font()).family().contains(QLatin1String("Gothic")));

    // Every text in the window in the font that draws it, without falling back to another.
    QList<QPair<QWidget*, QString>> texts;
    for (QWidget* w : form.findChildren<QWidget*>()) {
        // A widget without one of these properties yields an invalid variant, which turns into an
        // empty string and is skipped. So the same four names can be tried on any widget.
        for (const char* prop : {"text", "title", "caption", "toolTip"}) {
            const QString text = w->property(prop).toString();
            if (!text.isEmpty()) {
                texts.append({w, text});
            }
        }
    }
    // Tab titles and column headings are not widgets with a text property, so the loop above can't
    // reach them. They are added by hand with the widget whose font is checked for them.
    for (int i = 0; i < form.PageControl->count(); ++i) {
        texts.append({form.PageControl->tabBar(), form.PageControl->tabText(i)});
    }
    for (int c = 0; c < form.UsbListView->columnCount(); ++c) {
        texts.append({form.UsbListView, form.UsbListView->horizontalHeaderItem(c)->text()});
    }
    // Keeps the test from passing on nothing: if the collection above found few or no texts, the
    // glyph loop would have nothing to fail on.
    QVERIFY(texts.size() > 40);
    for (const auto& [widget, text] : texts) {
        // QRawFont stands for one physical font without the fallback that normal text drawing
        // applies, so supportsCharacter() answers for this font alone.
        const QRawFont raw = QRawFont::fromFont(widget->font());
        QVERIFY(raw.isValid());
        // Works on whole code points, so a character stored as a surrogate pair is looked up once
        // and not as two halves.
        for (const uint c : text.toUcs4()) {
            if (!raw.supportsCharacter(c)) {
                // The code point is printed in hex with at least four digits, so 終 appears as
                // U+7d42. Family name and text go into one arg() call, so a percent sign in the
                // first is not taken for a place marker.
                QFAIL(qPrintable(QStringLiteral("%1: no glyph for U+%2 in %3 (%4)")
                                     .arg(widget->objectName())
                                     .arg(c, 4, 16, QLatin1Char('0'))
                                     .arg(raw.familyName(), text)));
            }
        }
    }
}

void MainFormTest::bindingsConnect() {
    // A binding of the layout that names a missing signal or handler warns as it is made.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("QObject::connect|connectSlotsByName")));
    TMainForm form;

    struct Binding {
        const char* sender;
        const char* signal;
        const char* handler;
    };
    // Double click and Enter in the list lead to the same handler, but they are separate
    // connections and need a row each.
    const Binding bindings[] = {
        {"ExitBtn", "clicked()", "ExitBtnClick()"},
        {"UsbScanBtn", "clicked()", "UsbScanBtnClick()"},
        {"UsbListView", "dblClicked()", "UsbListViewDblClick()"},
        {"UsbListView", "enterPressed()", "UsbListViewDblClick()"},
        {"UsbTab", "shown()", "UsbTabShow()"},
        {"Speed", "entered()", "EdtEnter()"},
        {"Speed", "exited()", "SpeedExit()"},
        {"SpdSetBtn", "clicked()", "SpdSetBtnClick()"},
    };
    for (const Binding& b : bindings) {
        QObject* sender = form.findChild<QObject*>(QString::fromLatin1(b.sender));
        QVERIFY2(sender != nullptr, b.sender);
        // Disconnecting succeeds only where the connection exists.
        const QByteArray signal = QByteArray("2") + b.signal;  // as SIGNAL() spells it
        const QByteArray slot = QByteArray("1") + b.handler;   // as SLOT() spells it
        // The check uses up the connection: after this loop the form no longer reacts to these
        // signals. Anything that needs working bindings must come earlier or use another form.
        QVERIFY2(QObject::disconnect(sender, signal, &form, slot), b.handler);
    }
    QVERIFY(QObject::disconnect(form.TimerSys, &QTimer::timeout, &form, &TMainForm::TimerSysOn));
    QCOMPARE(form.TimerSys->interval(), 50);
    // Removing the connection doesn't stop the timer, so it must still be active here.
    QVERIFY(form.TimerSys->isActive());
}

void MainFormTest::windowIsFixedAndCentred() {
    TMainForm form;
    const Qt::WindowFlags flags = form.windowFlags();
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // Equal minimum and maximum sizes are what fix the window. The height of 326 is the top of the
    // status bar plus its height, 307 + 19.
    QCOMPARE(form.minimumSize(), QSize(472, 326));
    QCOMPARE(form.maximumSize(), QSize(472, 326));
    // QWidget clamps a resize to its limits, so asking for 600 x 400 must leave 472 x 326.
    form.resize(600, 400);
    QCOMPARE(form.size(), QSize(472, 326));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.size(), QSize(472, 326));
    const QPoint centre = form.screen()->availableGeometry().center();
    // Both centres are rounded to whole pixels, hence the small tolerance. The frame is included,
    // and the available area leaves out space the desktop reserves, such as a task bar.
    QVERIFY((form.frameGeometry().center() - centre).manhattanLength() <= 2);
}

void MainFormTest::startState() {
    TMainForm form;
    QCOMPARE(form.windowTitle(), QStringLiteral("mainform_test"));  // this executable's name
    QCOMPARE(form.PageControl->currentWidget(), form.StatusTab);
    // The spy is attached before show(), so a signal sent while the window first appears would be
    // counted.
    QSignalSpy usbShown(form.UsbTab, &TTabSheet::shown);
    form.show();
    QVERIFY(form.StatusTab->isVisible());
    QCOMPARE(usbShown.count(), 0);  // designed active, yet first shown when selected
    form.PageControl->setCurrentWidget(form.UsbTab);
    QCOMPARE(usbShown.count(), 1);
    // Tag holds the accepted speed as a number, the text is what the user sees. They start equal
    // and can differ while the user types, which speedTexts() and speedSet() rely on.
    QCOMPARE(form.Speed->Tag, 100);
    QCOMPARE(form.Speed->text(), QStringLiteral("100"));
    QCOMPARE(form.Speed->Alignment(), TExEdit::taRightJustify);
    QVERIFY(form.Worker() != nullptr);
    QVERIFY(!form.Worker()->IsRunning());
    QVERIFY(Lumitf != nullptr);
    // A null handle means that no module is open, although the interface object itself already
    // exists.
    QCOMPARE(Lumitf->GetHandle(), nullptr);
    for (int n = 0; n < 8; ++n) {
        const auto* led = form.findChild<TPanel*>(QStringLiteral("LED%1").arg(n));
        const auto* sw = form.findChild<TPanel*>(QStringLiteral("SW%1").arg(n));
        // The unlit, released look: LEDs keep a lowered inner bevel, while switches have none
        // until pressed. This is the frame that panels() expects as FrameText(0, 0).
        QCOMPARE(led->color(), TPanel::ButtonFace());
        QCOMPARE(led->bevelInner(), TPanel::bvLowered);
        QCOMPARE(sw->color(), TPanel::ButtonFace());
        QCOMPARE(sw->bevelInner(), TPanel::bvNone);
    }
    QCOMPARE(form.PanelStatus->bevelInner(), TPanel::bvLowered);
    for (QLineEdit* edit : {form.SelUsbIdx, form.SelUsbDesc, form.SelUsbSerNo}) {
        QVERIFY(edit->isReadOnly());
        // Because Tab skips these read-only fields, the USB page's tab order in tabOrder_data()
        // goes from the list straight back to ExitBtn.
        QVERIFY(!(edit->focusPolicy() & Qt::TabFocus));
        QVERIFY(edit->text().isEmpty());
    }
}

void MainFormTest::captionRule_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("caption");

    QTest::newRow("demo.exe") << "demo.exe"
                              << "demo";
    // Only the last point and what follows it are cut off, so "my.demo.exe" keeps its first point.
    QTest::newRow("my.demo.exe") << "my.demo.exe"
                                 << "my.demo";
    QTest::newRow("no point") << "lumbus-demo"
                              << "lumbus-demo";
    QTest::newRow("the program") << "/opt/lumbus/bin/lumbus-demo"
                                 << "lumbus-demo";
    // The directory has to go before the search for a point. Otherwise the point in "a.b" would
    // cut the path there and "demo" would be lost.
    QTest::newRow("point in a directory") << "/home/a.b/demo"
                                          << "demo";
    QTest::newRow("ends in a point") << "/tmp/demo."
                                     << "demo";
    QTest::newRow("empty") << ""
                           << "";
}

void MainFormTest::captionRule() {
    QFETCH(QString, path);
    QFETCH(QString, caption);
    QCOMPARE(TMainForm::CaptionFromFileName(path), caption);
}

void MainFormTest::tabOrder_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("order");

    // The order ends with ExitBtn again, to prove that Tab wraps round after the last control of
    // the page.
    QTest::newRow("status page") << 0
                                 << QStringList{"ExitBtn", "PageControl", "Speed", "SpdSetBtn",
                                                "ExitBtn"};
    QTest::newRow("USB page") << 1
                              << QStringList{"ExitBtn", "PageControl", "UsbScanBtn", "UsbListView",
                                             "ExitBtn"};
}

void MainFormTest::tabOrder() {
    QFETCH(int, page);
    QFETCH(QStringList, order);

    TMainForm form;
    form.PageControl->setCurrentIndex(page);
    QVERIFY(ShowAndActivate(form));
    QTRY_COMPARE(QApplication::focusWidget(), form.ExitBtn);  // the first tab stop
    // The first name is the starting focus checked above, so the walk begins with the second. Keys
    // go to whichever widget has the focus, and a wrong stop fails at once.
    for (const QString& name : order.mid(1)) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* expected = Child(form, name);
        // QTabWidget passes its focus to its tab bar, so the bar is what focusWidget() reports for
        // PageControl.
        if (auto* pages = qobject_cast<QTabWidget*>(expected)) {
            expected = pages->tabBar();
        }
        QCOMPARE(QApplication::focusWidget(), expected);
    }
}

void MainFormTest::enterKey_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("focus");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<int>("speedSetClicks");
    QTest::addColumn<int>("scanClicks");

    const Qt::KeyboardModifiers none;
    QTest::newRow("in Speed: taken by the entry") << 0 << "Speed" << none << 0 << 0;
    // Speed Set acts as the default button: Return on the tabs clicks it although it doesn't have
    // the focus. The rows below show that Ctrl or Shift prevents this and the keypad's Enter does
    // not.
    QTest::newRow("on the tabs: default button") << 0 << "PageControl" << none << 1 << 0;
    QTest::newRow("on the tabs, Ctrl")
        << 0 << "PageControl" << Qt::KeyboardModifiers(Qt::ControlModifier) << 0 << 0;
    QTest::newRow("on the tabs, Shift")
        << 0 << "PageControl" << Qt::KeyboardModifiers(Qt::ShiftModifier) << 0 << 0;
    QTest::newRow("on the tabs, keypad")
        << 0 << "PageControl" << Qt::KeyboardModifiers(Qt::KeypadModifier) << 1 << 0;
    QTest::newRow("on Speed Set") << 0 << "SpdSetBtn" << none << 1 << 0;
    // Speed Set is on the other page and hidden here, so Return on the tabs clicks nothing.
    QTest::newRow("USB page: tabs") << 1 << "PageControl" << none << 0 << 0;
    QTest::newRow("USB page: scan button") << 1 << "UsbScanBtn" << none << 0 << 1;
    QTest::newRow("USB page: list") << 1 << "UsbListView" << none << 0 << 0;
}

void MainFormTest::enterKey() {
    QFETCH(int, page);
    QFETCH(QString, focus);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(int, speedSetClicks);
    QFETCH(int, scanClicks);

    TMainForm form;
    form.PageControl->setCurrentIndex(page);
    QVERIFY(ShowAndActivate(form));
    QWidget* target = Child(form, focus);
    target->setFocus(Qt::TabFocusReason);
    // For PageControl the focus lands on its proxy, the tab bar, so either one counts.
    QTRY_VERIFY(target->hasFocus() || (target->focusProxy() && target->focusProxy()->hasFocus()));
    // The spies start after the focus has settled, so they count only what the key press causes.
    QSignalSpy speedSet(form.SpdSetBtn, &QPushButton::clicked);
    QSignalSpy scan(form.UsbScanBtn, &QPushButton::clicked);
    const QString speedText = form.Speed->text();

    // The keypad's Enter has its own key code, Key_Enter, and the main Return key is Key_Return.
    // The code must fit the modifier for the event to look like a real one.
    const Qt::Key key = modifiers & Qt::KeypadModifier ? Qt::Key_Enter : Qt::Key_Return;
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);

    QCOMPARE(speedSet.count(), speedSetClicks);
    QCOMPARE(scan.count(), scanClicks);
    QCOMPARE(form.Speed->text(), speedText);
    // The window must stay open, which shows that Enter did not reach ExitBtn; a click there
    // closes it.
    QVERIFY(form.isVisible());
}

void MainFormTest::enterRightAfterStartCloses() {
    TMainForm form;
    QVERIFY(ShowAndActivate(form));
    QTRY_COMPARE(QApplication::focusWidget(), form.ExitBtn);
    // ExitBtn is the first tab stop and so has the focus at start, which is why Return closes the
    // window before the user has chosen anything.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(!form.isVisible());
    QVERIFY(Lumitf != nullptr);  // closing ends the loop; the window lives until destroyed
}

void MainFormTest::usbPageFitsTheDescriptionColumn() {
    TMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.PageControl->setCurrentWidget(form.UsbTab);  // the first showing scans
    TListView* list = form.UsbListView;
    // The scan has to list enough rows to overflow the 97-pixel list, as the wait for the scroll
    // bar below depends on it.
    QVERIFY(list->rowCount() >= 5);
    // "記述" takes what the other columns leave of the list's width beside the vertical
    // scroll bar that the rows bring: nothing scrolls sideways.
    QTRY_VERIFY(list->verticalScrollBar()->isVisible());
    // The other columns take 18 + 24 + 110 = 152. A viewport of 420 would leave 268 for the
    // description, and one of 300 would leave 148, which the minimum raises to 160.
    QCOMPARE(list->columnWidth(2), std::max(160, list->viewport()->width() - 18 - 24 - 110));
}

// Shows `led` and `sw` as a hand-off would. The worker is idle (no module is open), so the
// display fields are the UI thread's to set here.
void HandOff(TMainForm& form, uint8_t led, uint8_t sw) {
    // UpdateDisp() draws from these two fields, so both are set before the call.
    form.Worker()->LedDisp = led;
    form.Worker()->SwDisp = sw;
    form.UpdateDisp();
}

void MainFormTest::panels_data() {
    QTest::addColumn<int>("led");
    QTest::addColumn<int>("sw");

    QTest::newRow("LEDs 0 and 7") << 0x81 << 0x00;
    // This row fixes the bit order: a mirrored layout would show 0x04 as 0x20, at position 5. The
    // symmetric 0x81 above can't tell the two apart.
    QTest::newRow("SW2 pressed") << 0x04 << 0x04;
    QTest::newRow("SW3 let go, LED3 lit") << 0x08 << 0x00;
    QTest::newRow("all lit and pressed") << 0xFF << 0xFF;
    // 0x5A lights LEDs 1, 3, 4 and 6, and 0x80 presses only SW7, whose LED stays dark. So a switch
    // that followed its LED, or the reverse, would show.
    QTest::newRow("SW7 alone, LEDs from a pattern") << 0x5A << 0x80;
}

void MainFormTest::panels() {
    QFETCH(int, led);
    QFETCH(int, sw);

    TMainForm form;
    const Panels panels(form);
    QCOMPARE(Shown(panels), FrameText(0, 0));  // as designed
    QCOMPARE(AccessibleFrame(panels), FrameText(0, 0));
    const auto ledByte = static_cast<uint8_t>(led);
    const auto swByte = static_cast<uint8_t>(sw);
    HandOff(form, ledByte, swByte);
    // The frame is read twice, from the drawing and through the accessibility interface, so that
    // the two can't drift apart.
    QCOMPARE(Shown(panels), FrameText(ledByte, swByte));
    QCOMPARE(AccessibleFrame(panels), FrameText(ledByte, swByte));
    HandOff(form, 0, 0);  // switches released, LEDs off: button face, no switch bevel
    QCOMPARE(Shown(panels), FrameText(0, 0));
    QCOMPARE(AccessibleFrame(panels), FrameText(0, 0));
}

void MainFormTest::handOffTouchesOnlyChangedPanels() {
    TMainForm form;
    const Panels panels(form);
    QVERIFY(ShowAndActivate(form));
    HandOff(form, 0x81, 0x04);
    // Lets the repaints of the first frame finish before counting starts, or they would be charged
    // to the repeated frame below.
    QCoreApplication::processEvents();

    // Takes a snapshot of the panels' change counters in the order of All(): LEDs at 0 to 7,
    // switches from 8 on.
    auto changes = [&panels] {
        std::vector<int> counts;
        for (const TPanel* panel : panels.All()) {
            counts.push_back(panel->Changes());
        }
        return counts;
    };
    PaintCounter paints;
    for (TPanel* panel : panels.All()) {
        panel->installEventFilter(&paints);
    }
    std::vector<int> before = changes();
    HandOff(form, 0x81, 0x04);  // the same frame again
    QCoreApplication::processEvents();
    QCOMPARE(changes(), before);
    QCOMPARE(paints.paints, 0);

    // 0x81 to 0x80 clears only bit 0, and 0x04 to 0x00 only bit 2. LED7 stays lit, so its counter
    // must not move.
    HandOff(form, 0x80, 0x00);  // LED0 off, SW2 released
    std::vector<int> expected = before;
    expected[0] += 1;      // LED0: its colour
    expected[8 + 2] += 2;  // SW2: its colour and its inner bevel
    QCOMPARE(changes(), expected);
    QCOMPARE(Shown(panels), FrameText(0x80, 0x00));
}

void MainFormTest::speedTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("speed");

    for (const test_support::SpeedTextCase& c : test_support::kSpeedTextCases) {
        // Only cases that a user could enter through the keyboard or an input method become rows;
        // the rest of the shared table is left out here.
        if (test_support::Typeable(c)) {
            QTest::newRow(c.name) << QString::fromUtf8(c.text.data(),
                                                       static_cast<qsizetype>(c.text.size()))
                                  << int{c.speed};
        }
    }
}

void MainFormTest::speedTexts() {
    QFETCH(QString, text);
    QFETCH(int, speed);

    TMainForm form;
    QVERIFY(ShowAndActivate(form));
    form.Speed->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(form.Speed->hasFocus());
    QCOMPARE(form.Speed->selectedText(), QStringLiteral("100"));  // typing replaces it
    // With no characters to type, the selected "100" would stay in place. Backspace deletes the
    // selection and leaves the field empty.
    if (text.isEmpty()) {
        QTest::keyClick(form.Speed, Qt::Key_Backspace);
    }
    for (const QChar ch : text) {
        if (ch.unicode() < 0x80) {
            QTest::keyClick(form.Speed, ch.toLatin1());
        } else {
            // Text beyond the keyboard's keys (full-width digits) comes from an input method.
            QInputMethodEvent commit;
            // sendEvent() delivers at once and doesn't take ownership, so the event may live on
            // the stack.
            commit.setCommitString(ch);
            QApplication::sendEvent(form.Speed, &commit);
        }
    }
    QCOMPARE(form.Speed->text(), text);
    QCOMPARE(form.Speed->Tag, 100);  // validated only when the focus leaves

    QTest::keyClick(form.Speed, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form.SpdSetBtn);
    // Leaving the field rewrites its text as plain digits of the accepted value, so full-width
    // input ends up in ordinary digits and agrees with Tag.
    QCOMPARE(form.Speed->text(), QString::number(speed));
    QCOMPARE(form.Speed->Tag, speed);
    QCOMPARE(form.Worker()->Interval.load(), 100);  // stored, not applied
}

void MainFormTest::entrySelectsAll_data() {
    QTest::addColumn<bool>("byMouse");

    QTest::newRow("Tab") << false;
    QTest::newRow("mouse") << true;
}

void MainFormTest::entrySelectsAll() {
    QFETCH(bool, byMouse);

    TMainForm form;
    QVERIFY(ShowAndActivate(form));
    form.Speed->setText(QStringLiteral("250"));
    form.PageControl->tabBar()->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(form.PageControl->tabBar()->hasFocus());
    for (int entry = 0; entry < 2; ++entry) {  // every entry, not only the first
        if (byMouse) {
            // A mouse press in a line edit normally places the cursor and drops the selection. The
            // text must end up selected all the same, and the retrying compare below allows for
            // that happening a little later.
            QTest::mouseClick(form.Speed, Qt::LeftButton, {}, form.Speed->rect().center());
        } else {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QVERIFY(form.Speed->hasFocus());
        QTRY_COMPARE(form.Speed->selectedText(), QStringLiteral("250"));
        // Moving the focus away makes the next round a new entry, and puts it back on the tab bar,
        // from where one Tab leads to Speed.
        form.PageControl->tabBar()->setFocus(Qt::BacktabFocusReason);
        QVERIFY(!form.Speed->hasFocus());
    }
}

void MainFormTest::speedSet_data() {
    QTest::addColumn<bool>("tab");

    QTest::newRow("Tab, then Speed Set") << true;
    QTest::newRow("Enter") << false;
}

void MainFormTest::speedSet() {
    QFETCH(bool, tab);

    TMainForm form;
    QVERIFY(ShowAndActivate(form));
    form.Speed->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(form.Speed->hasFocus());
    // Entering the field selected the old "100", so the typed digits replace it and don't add to
    // it.
    QTest::keyClicks(form.Speed, QStringLiteral("300"));
    if (tab) {
        // The order matters: leaving the field stores 300 in Tag, and the click then hands that
        // value to the worker.
        QTest::keyClick(form.Speed, Qt::Key_Tab);
        QCOMPARE(form.Speed->Tag, 300);
        QTest::mouseClick(form.SpdSetBtn, Qt::LeftButton);
    } else {
        // The entry takes Return itself: it neither leaves the field nor clicks Speed Set. The
        // text reads 300, while Tag and Interval stay at 100 and the worker stays idle.
        QTest::keyClick(form.Speed, Qt::Key_Return);
    }
    QCOMPARE(form.Speed->text(), QStringLiteral("300"));
    QCOMPARE(form.Speed->Tag, tab ? 300 : 100);
    QCOMPARE(form.Worker()->Interval.load(), tab ? 300 : 100);
    // With no module open "Speed Set" enables the cycle all the same.
    QCOMPARE(form.Worker()->IsRunning(), tab);
    QCOMPARE(Lumitf->GetHandle(), nullptr);
}

// Creates the QApplication that widgets need and runs the class above. The .moc include after it
// is required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(MainFormTest)
#include "mainform_test.moc"
