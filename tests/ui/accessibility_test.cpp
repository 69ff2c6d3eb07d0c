// The main window as a screen reader reads it through Qt's accessibility interfaces, in
// Japanese and in English: every control that takes input or shows a value has a name of
// its own, the window is a window named with its caption, and an LED or switch panel
// tells of each change of its state with one event.
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <QAccessible>
#include <QTest>
#include <QTranslator>
#include <memory>
#include <vector>

#include "Lumbus_trd.h"
#include "Main_Form.h"
#include "panels.h"
#include "row_language.h"

namespace {

QAccessibleInterface* Accessible(QObject* object) {
    return QAccessible::queryAccessibleInterface(object);
}

// The description changes that reach the platform's bridge, by the object they concern.
std::vector<QObject*>* g_descriptionChanges = nullptr;

void RecordUpdate(QAccessibleEvent* event) {
    if (g_descriptionChanges != nullptr && event->type() == QAccessible::DescriptionChanged) {
        g_descriptionChanges->push_back(event->object());
    }
}

}  // namespace

class AccessibilityTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void names_data();
    void names();
    void windowIsAFrameNamedByItsCaption_data();
    void windowIsAFrameNamedByItsCaption();
    void panelStates_data();
    void panelStates();
    void oneEventPerChange();

private:
    // The window in the row's language.
    void Build();

    test_support::RowLanguage language_;
    std::unique_ptr<TMainForm> form_;
};

void AccessibilityTest::init() {
    cleanup();
}

void AccessibilityTest::cleanup() {
    form_.reset();
    language_.Reset();
}

void AccessibilityTest::Build() {
    QFETCH(bool, english);
    QVERIFY(language_.Install(english));
    form_ = std::make_unique<TMainForm>();
}

void AccessibilityTest::names_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");

    const struct {
        const char* control;
        const char* japanese;
        const char* english;
        const char* japaneseDescription;
        const char* englishDescription;
    } rows[] = {
        // The speed entry by its label, with its unit and range.
        {"Speed", "スピード", "Speed", "ミリ秒、20～500", "milliseconds, 20 to 500"},
        // The chosen module's fields by their own labels, not by the group box's title.
        {"SelUsbIdx", "Index", "Index", "", ""},
        {"SelUsbDesc", "Description", "Desc.", "", ""},
        {"SelUsbSerNo", "SerialNo", "Serial No", "", ""},
        {"UsbListView", "USBモジュール一覧", "USB modules", "", ""},
        {"LED3", "LED3", "LED3", "消灯", "unlit"},
        {"SW6", "SW6", "SW6", "解放", "released"},
    };
    for (const auto& row : rows) {
        QTest::addRow("Japanese %s", row.control)
            << false << row.control << QString::fromUtf8(row.japanese)
            << QString::fromUtf8(row.japaneseDescription);
        QTest::addRow("English %s", row.control)
            << true << row.control << QString::fromUtf8(row.english)
            << QString::fromUtf8(row.englishDescription);
    }
}

void AccessibilityTest::names() {
    QFETCH(QString, control);
    QFETCH(QString, name);
    QFETCH(QString, description);
    Build();
    auto* widget = form_->findChild<QWidget*>(control);
    QVERIFY(widget != nullptr);
    QAccessibleInterface* iface = Accessible(widget);
    QVERIFY(iface != nullptr);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QCOMPARE(iface->text(QAccessible::Description), description);
}

void AccessibilityTest::windowIsAFrameNamedByItsCaption_data() {
    test_support::RowLanguage::AddRows();
}

void AccessibilityTest::windowIsAFrameNamedByItsCaption() {
    Build();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    QAccessibleInterface* iface = Accessible(form_.get());
    QVERIFY(iface != nullptr);
    QCOMPARE(iface->role(), QAccessible::Window);
    QVERIFY(!form_->windowTitle().isEmpty());
    QCOMPARE(iface->text(QAccessible::Name), form_->windowTitle());
}

void AccessibilityTest::panelStates_data() {
    test_support::RowLanguage::AddRows();
}

// The description follows the state, in the window's language.
void AccessibilityTest::panelStates() {
    QFETCH(bool, english);
    Build();
    const auto text = [english](const char* japanese, const char* inEnglish) {
        return QString::fromUtf8(english ? inEnglish : japanese);
    };
    form_->SetLedPanel(form_->LED0, true);
    form_->SetSwPanel(form_->SW7, true);
    QCOMPARE(Accessible(form_->LED0)->text(QAccessible::Description), text("点灯", "lit"));
    QCOMPARE(Accessible(form_->SW7)->text(QAccessible::Description), text("押下", "pressed"));
    form_->SetLedPanel(form_->LED0, false);
    form_->SetSwPanel(form_->SW7, false);
    QCOMPARE(Accessible(form_->LED0)->text(QAccessible::Description), text("消灯", "unlit"));
    QCOMPARE(Accessible(form_->SW7)->text(QAccessible::Description), text("解放", "released"));
}

// Frames through the display hand-off: each panel whose state changes sends one event,
// the others none, and a frame that changes nothing sends nothing, so a screen reader is
// not flooded at every pass of the worker.
void AccessibilityTest::oneEventPerChange() {
    form_ = std::make_unique<TMainForm>();
    const test_support::Panels panels(*form_);
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    // As when a screen reader listens: Qt sends events only then. The offscreen platform
    // has no bridge that a reader could turn on, so the test turns on Qt's own (as Qt's
    // accessibility tests do).
    QPlatformAccessibility* platform =
        QGuiApplicationPrivate::platformIntegration()->accessibility();
    QVERIFY(platform != nullptr);
    platform->setActive(true);
    QVERIFY(QAccessible::isActive());
    std::vector<QObject*> changes;
    g_descriptionChanges = &changes;
    const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(RecordUpdate);
    const auto frame = [this, &changes](uint8_t led, uint8_t sw) {
        changes.clear();
        form_->Worker()->LedDisp = led;
        form_->Worker()->SwDisp = sw;
        form_->UpdateDisp();
        return changes;
    };
    using Objects = std::vector<QObject*>;
    const Objects first = frame(0x81, 0x04);
    const Objects again = frame(0x81, 0x04);
    const Objects moved = frame(0x01, 0x0C);
    QAccessible::installUpdateHandler(previous);
    g_descriptionChanges = nullptr;
    platform->setActive(false);

    QCOMPARE(first, (Objects{panels.led[0], panels.led[7], panels.sw[2]}));
    QCOMPARE(again, Objects{});
    QCOMPARE(moved, (Objects{panels.led[7], panels.sw[3]}));
}

QTEST_MAIN(AccessibilityTest)
#include "accessibility_test.moc"
