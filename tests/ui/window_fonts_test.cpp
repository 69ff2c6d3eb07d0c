// The window's fonts when the font configuration is read ahead on a thread of its own, as
// lumbus-demo's main has it read, and when a second application object builds the window
// again: the layout's Windows font names stay, and the Japanese stand-ins draw them, the
// proportional one for the window and the fixed one for the list. The configuration read
// ahead is fontconfig's own: the same files, fonts and answers as FcInit's. Each test runs
// in a process of its own (ctest), so the read ahead is the process's first.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QString>
#include <memory>
#include <string>
#include <vector>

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

// The strings of a fontconfig list, in its order.
std::vector<std::string> Strings(FcStrList* list) {
    std::vector<std::string> strings;
    if (list != nullptr) {
        while (const FcChar8* string = FcStrListNext(list)) {
            strings.emplace_back(reinterpret_cast<const char*>(string));
        }
        FcStrListDone(list);
    }
    return strings;
}

// The font that `config` draws `family` with and how it draws it (file, hinting, anti-aliasing
// and the rest), as fontconfig prints a pattern.
std::string Drawn(FcConfig* config, const char* family) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    FcPatternAddDouble(pattern, FC_PIXEL_SIZE, 12);
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    std::string text = "no match";
    if (match != nullptr) {
        FcChar8* printed = FcNameUnparse(match);
        text = reinterpret_cast<const char*>(printed);
        FcStrFree(printed);
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return text;
}

TEST(WindowFonts, TheReadAheadMakesTheConfigurationThatFcInitMakes) {
    lumbus_fonts::StartFontConfigLoad();
    lumbus_fonts::AwaitFontConfigLoad();
    const std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> read(FcConfigReference(nullptr),
                                                                     &FcConfigDestroy);
    const std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> own(FcInitLoadConfigAndFonts(),
                                                                    &FcConfigDestroy);
    ASSERT_NE(read, nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(read.get(), own.get());
    EXPECT_EQ(Strings(FcConfigGetConfigFiles(read.get())),
              Strings(FcConfigGetConfigFiles(own.get())));
    EXPECT_EQ(Strings(FcConfigGetFontDirs(read.get())), Strings(FcConfigGetFontDirs(own.get())));
    EXPECT_EQ(Strings(FcConfigGetCacheDirs(read.get())), Strings(FcConfigGetCacheDirs(own.get())));
    const FcFontSet* readFonts = FcConfigGetFonts(read.get(), FcSetSystem);
    const FcFontSet* ownFonts = FcConfigGetFonts(own.get(), FcSetSystem);
    ASSERT_NE(readFonts, nullptr);
    ASSERT_NE(ownFonts, nullptr);
    EXPECT_GT(readFonts->nfont, 0);
    EXPECT_EQ(readFonts->nfont, ownFonts->nfont);
    // The layout's names before the program adds its stand-ins, the generic families, and
    // fonts that the system's rules treat each their own way.
    for (const char* family : {"ＭＳ Ｐゴシック", "ＭＳ ゴシック", "sans-serif", "serif",
                               "monospace", "IPAPGothic", "DejaVu Sans:weight=200", "Arial:bold"}) {
        SCOPED_TRACE(family);
        EXPECT_EQ(Drawn(read.get(), family), Drawn(own.get(), family));
    }
    // The process's own reference goes as the application object lets it go in a program.
    FcConfigDestroy(read.get());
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
