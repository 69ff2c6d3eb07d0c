// Every text of the main window fits its control, in Japanese and in English: the window
// has a fixed size, so a longer word must not be cut off. Built offscreen with the fonts
// the program uses, each text is measured with its widget's font against the room that
// its widget gives it.
#include <QGroupBox>
#include <QHeaderView>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QTest>
#include <QTranslator>
#include <memory>

#include "Main_Form.h"
#include "row_language.h"

class FitTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void translationLoads();
    void labels_data();
    void labels();
    void buttons_data();
    void buttons();
    void tabs_data();
    void tabs();
    void columnHeaders_data();
    void columnHeaders();
    void groupBox_data();
    void groupBox();
    void statusBar_data();
    void statusBar();

private:
    // Builds the window in the row's language, the USB page shown once (its columns fitted).
    void Build();

    test_support::RowLanguage language_;
    std::unique_ptr<TMainForm> form_;
};

void FitTest::init() {
    form_.reset();
    language_.Reset();
}

void FitTest::cleanup() {
    form_.reset();
    language_.Reset();
}

void FitTest::Build() {
    QFETCH(bool, english);
    QVERIFY(language_.Install(english));
    form_ = std::make_unique<TMainForm>();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    form_->PageControl->setCurrentWidget(form_->UsbTab);
    form_->PageControl->setCurrentWidget(form_->StatusTab);
    QCOMPARE(form_->ExitBtn->text(), english ? QStringLiteral("Exit") : QStringLiteral("終了"));
}

// The translation is the one built into the executable, and it translates the window.
void FitTest::translationLoads() {
    QVERIFY(language_.Install(true));
    form_ = std::make_unique<TMainForm>();
    const struct {
        QString shown;
        const char* expected;
    } cases[] = {
        {form_->ExitBtn->text(), "Exit"},
        {form_->PageControl->tabText(0), "Status"},
        {form_->PageControl->tabText(1), "USB Port"},
        {form_->LabelSw5exp->text(), "Sweeping bar"},
        {form_->SelUsbGrp->title(), " Selected USB device "},
        {form_->UsbListView->horizontalHeaderItem(2)->text(), "Description"},
        {form_->StatusPanel2->text(), "No USB selected"},
    };
    for (const auto& c : cases) {
        QCOMPARE(c.shown, QString::fromUtf8(c.expected));
    }
}

void FitTest::labels_data() {
    test_support::RowLanguage::AddRows();
}

// A label shows its whole text (it sizes itself to it), stays inside its parent's border
// and runs into no other control. One does in Japanese: the designed label "Description"
// is 58 pixels wide in the Windows font, 65 in the IPA font that stands in for it, and so
// runs 4 pixels under its edit; the English window calls it "Desc.".
void FitTest::labels() {
    QFETCH(bool, english);
    Build();
    const QList<TLabel*> labels = form_->findChildren<TLabel*>();
    QVERIFY(labels.size() >= 20);
    QStringList overlapping;
    for (const TLabel* label : labels) {
        const QString what = label->objectName() + QStringLiteral(" \"") + label->text() + '"';
        QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(label->text()),
                 qPrintable(what + QStringLiteral(" is cut off")));
        const QWidget* parent = label->parentWidget();
        // Inside the bevel of a panel, the frame of a group box.
        const QRect room = parent->rect().adjusted(2, 2, -2, -2);
        QVERIFY2(room.contains(label->geometry()),
                 qPrintable(what + QStringLiteral(" leaves its parent")));
        for (const QWidget* other : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (other != label && other->isVisibleTo(parent) &&
                other->geometry().intersects(label->geometry())) {
                overlapping << what + QStringLiteral(" runs into ") + other->objectName();
            }
        }
    }
    const QStringList expected =
        english ? QStringList()
                : QStringList{QStringLiteral("LabelUsbDesc \"Description\" runs into SelUsbDesc")};
    QCOMPARE(overlapping, expected);
}

void FitTest::buttons_data() {
    test_support::RowLanguage::AddRows();
}

// A button's text fits in the part of the button that the style draws it in.
void FitTest::buttons() {
    Build();
    const QList<QPushButton*> buttons = form_->findChildren<QPushButton*>();
    QCOMPARE(buttons.size(), 3);
    for (const QPushButton* button : buttons) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        option.features = button->autoDefault() ? QStyleOptionButton::AutoDefaultButton
                                                : QStyleOptionButton::None;
        if (button->isDefault()) {
            option.features |= QStyleOptionButton::DefaultButton;
        }
        const QRect contents =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        const int text = button->fontMetrics().horizontalAdvance(button->text());
        QVERIFY2(text <= contents.width(), qPrintable(QStringLiteral("%1 \"%2\": %3 pixels in %4")
                                                          .arg(button->objectName(), button->text())
                                                          .arg(text)
                                                          .arg(contents.width())));
    }
}

void FitTest::tabs_data() {
    test_support::RowLanguage::AddRows();
}

// The tabs fit side by side, with no scroll buttons, and each shows its whole caption.
void FitTest::tabs() {
    Build();
    const QTabBar* bar = form_->PageControl->tabBar();
    QVERIFY(bar->sizeHint().width() <= form_->PageControl->width());
    for (int i = 0; i < bar->count(); ++i) {
        const QRect tab = bar->tabRect(i);
        QVERIFY2(bar->rect().contains(tab), qPrintable(bar->tabText(i)));
        QVERIFY2(bar->fontMetrics().horizontalAdvance(bar->tabText(i)) < tab.width(),
                 qPrintable(bar->tabText(i)));
    }
}

void FitTest::columnHeaders_data() {
    test_support::RowLanguage::AddRows();
}

// Each column's caption fits its column, the header's margins on both sides.
void FitTest::columnHeaders() {
    Build();
    const QHeaderView* header = form_->UsbListView->horizontalHeader();
    const int margins = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    QCOMPARE(form_->UsbListView->columnCount(), 4);
    for (int column = 0; column < form_->UsbListView->columnCount(); ++column) {
        const QString text = form_->UsbListView->horizontalHeaderItem(column)->text();
        const int needed = header->fontMetrics().horizontalAdvance(text) + margins;
        QVERIFY2(needed <= header->sectionSize(column),
                 qPrintable(QStringLiteral("\"%1\": %2 pixels in %3")
                                .arg(text)
                                .arg(needed)
                                .arg(header->sectionSize(column))));
    }
}

void FitTest::groupBox_data() {
    test_support::RowLanguage::AddRows();
}

// The group box's title fits along its top edge.
void FitTest::groupBox() {
    Build();
    const QGroupBox* box = form_->SelUsbGrp;
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect label =
        box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
    // The style may write the title in a bold face, from the label's left edge: it must
    // end inside the box even then.
    QFont bold = box->font();
    bold.setBold(true);
    const int text = QFontMetrics(bold).horizontalAdvance(box->title());
    QVERIFY2(label.left() + text <= box->rect().right(),
             qPrintable(QStringLiteral("\"%1\": %2 pixels from %3 in %4")
                            .arg(box->title())
                            .arg(text)
                            .arg(label.left())
                            .arg(box->width())));
    QVERIFY2(box->rect().contains(label), qPrintable(box->title()));
}

void FitTest::statusBar_data() {
    test_support::RowLanguage::AddRows();
}

// Each status panel's text fits inside its bevel, also the chosen module's "none" text.
void FitTest::statusBar() {
    Build();
    for (int i = 0; i < form_->StatusBar->PanelCount(); ++i) {
        const TStatusPanel* panel = form_->StatusBar->Panel(i);
        const int text = panel->fontMetrics().horizontalAdvance(panel->text());
        const int room = panel->contentsRect().width() - panel->indent();
        QVERIFY2(text <= room, qPrintable(QStringLiteral("panel %1 \"%2\": %3 pixels in %4")
                                              .arg(i)
                                              .arg(panel->text())
                                              .arg(text)
                                              .arg(room)));
    }
}

QTEST_MAIN(FitTest)
#include "fit_test.moc"
