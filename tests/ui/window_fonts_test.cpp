// The window's fonts when the font configuration is read ahead on a thread of its own, as
// lumbus-demo's main has it read, and when a second application object builds the window
// again: the layout's Windows font names stay, and the Japanese stand-ins draw them, the
// proportional one for the window and the fixed one for the list. Each test runs in a
// process of its own (ctest), so the read ahead is the process's first.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QString>

#include "FontConfigLoad.h"
#include "Main_Form.h"

namespace {

int argc = 1;
char name[] = "window_fonts_test";
char* argv[] = {name, nullptr};

void ExpectStandIns(const TMainForm& form) {
    EXPECT_EQ(form.font().family(), QStringLiteral("ＭＳ Ｐゴシック"));
    EXPECT_EQ(form.UsbListView->font().family(), QStringLiteral("ＭＳ ゴシック"));
    const QFontInfo window(form.font());
    const QFontInfo list(form.UsbListView->font());
    EXPECT_TRUE(window.family().contains(QLatin1String("Gothic"))) << window.family().toStdString();
    EXPECT_TRUE(list.family().contains(QLatin1String("Gothic"))) << list.family().toStdString();
    EXPECT_NE(window.family().toStdString(), list.family().toStdString());  // one stand-in each
    EXPECT_EQ(window.pixelSize(), 12);
    EXPECT_EQ(list.pixelSize(), 12);
}

TEST(WindowFonts, TheReadAheadGivesTheWindowItsStandIns) {
    lumbus_fonts::StartFontConfigLoad();
    lumbus_fonts::StartFontConfigLoad();  // one read under way: no second
    QApplication app(argc, argv);
    TMainForm form;
    ExpectStandIns(form);
    lumbus_fonts::AwaitFontConfigLoad();  // ended already: returns at once
}

TEST(WindowFonts, ASecondApplicationObjectKeepsTheStandIns) {
    // Qt lets the font configuration go with the application object.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QApplication app(argc, argv);
        TMainForm form;
        ExpectStandIns(form);
    }
}

}  // namespace
