// The table of the light modes against every place that names them for a person: the
// window's legends (Main_Form.ui), their translation (lumbus_en.ts), the manual pages of
// the program and of the command, the README and the AppStream metadata.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QXmlStreamReader>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "LightModes.h"
#include "man_page.h"

namespace {

// The files are opened under this folder when the tests run, so the source tree has to be present
// then, not just at build time.
const std::string kSource = LUMBUS_SOURCE_DIR;

// The names are joined with + and looked up in maps keyed by std::string; a string_view does not
// convert to std::string implicitly, so the copy is spelled out here.
std::string Text(std::string_view text) {
    return std::string(text);
}

// The text of `name`'s element children of every element that has the attribute
// name="…" (a .ui file's widget and its property "text").
std::map<std::string, std::string> UiTexts(const std::string& path) {
    QFile file(QString::fromStdString(path));
    // EXPECT rather than ASSERT: gtest's ASSERT returns without a value, which a function that
    // returns a map cannot do.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    QXmlStreamReader xml(&file);
    std::map<std::string, std::string> texts;
    // Widgets nest, so this is a stack: a text belongs to the innermost widget still open, and
    // closing a child makes its parent current again.
    std::vector<std::string> widgets;  // the names of the widgets open
    std::string property;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QStringLiteral("widget")) {
            // A widget without a name is pushed as "", which keeps each push matched by the pop at
            // its end tag.
            widgets.push_back(
                xml.attributes().value(QStringLiteral("name")).toString().toStdString());
        } else if (xml.isEndElement() && xml.name() == QStringLiteral("widget")) {
            widgets.pop_back();
        } else if (xml.isStartElement() && xml.name() == QStringLiteral("property")) {
            // Holds the property opened last, so a <string> under another property, such as a tool
            // tip, is not taken for the widget's text.
            property = xml.attributes().value(QStringLiteral("name")).toString().toStdString();
        } else if (xml.isStartElement() && xml.name() == QStringLiteral("string") &&
                   property == "text" && !widgets.empty()) {
            texts[widgets.back()] = xml.readElementText().toStdString();
        }
    }
    // atEnd() is also true after a parse error, so a malformed file ends the loop early with part
    // of the texts; only this check tells that from a complete read.
    EXPECT_FALSE(xml.hasError()) << path << ": " << xml.errorString().toStdString();
    return texts;
}

// Each message's source and translation.
std::map<std::string, std::string> Translations(const std::string& path) {
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    QXmlStreamReader xml(&file);
    std::map<std::string, std::string> translations;
    // Kept across iterations, because a message's source is read before the translation that is
    // filed under it.
    std::string source;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QStringLiteral("source")) {
            source = xml.readElementText().toStdString();
        } else if (xml.isStartElement() && xml.name() == QStringLiteral("translation")) {
            // Messages are not told apart by context: if the same source occurs twice, the later
            // translation replaces the earlier.
            translations[source] = xml.readElementText().toStdString();
        }
    }
    EXPECT_FALSE(xml.hasError()) << path << ": " << xml.errorString().toStdString();
    return translations;
}

// The texts of the <li> items, with their xml:lang ("" without one).
std::vector<std::pair<std::string, std::string>> ListItems(const std::string& path) {
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    QXmlStreamReader xml(&file);
    std::vector<std::pair<std::string, std::string>> items;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QStringLiteral("li")) {
            // Read before the text: readElementText() moves the reader to the end tag, where the
            // attributes are gone.
            const std::string lang =
                xml.attributes().value(QStringLiteral("xml:lang")).toString().toStdString();
            // By default readElementText() takes an element nested in the item as an error, which
            // stops the loop and shows up in the check below.
            items.emplace_back(lang, xml.readElementText().toStdString());
        }
    }
    EXPECT_FALSE(xml.hasError()) << path << ": " << xml.errorString().toStdString();
    return items;
}

// Changes ASCII letters only, whatever the locale; bytes of multi-byte characters pass through
// untouched.
std::string Lower(std::string_view name) {
    std::string text(name);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

TEST(LightModesTest, TheWindowsLegendsAreTheJapaneseNames) {
    const std::map<std::string, std::string> texts = UiTexts(kSource + "/ui/Main_Form.ui");
    for (const LightMode& mode : kLightModes) {
        const std::string number = std::to_string(mode.number);
        // Stops the test here with the switch's name, since at() would throw for a missing key.
        // For number 1, "LabelSw1exp" holds the legend and "LabelSw1" the switch's own name.
        ASSERT_TRUE(texts.contains("LabelSw" + number + "exp")) << mode.switchName;
        EXPECT_EQ(texts.at("LabelSw" + number + "exp"), mode.japanese);
        EXPECT_EQ(texts.at("LabelSw" + number), mode.switchName);
    }
}

TEST(LightModesTest, TheTranslationOfEachLegendIsTheEnglishName) {
    const std::map<std::string, std::string> translations =
        Translations(kSource + "/translations/lumbus_en.ts");
    for (const LightMode& mode : kLightModes) {
        ASSERT_TRUE(translations.contains(Text(mode.japanese))) << mode.japanese;
        EXPECT_EQ(translations.at(Text(mode.japanese)), mode.english);
    }
}

// Each switch is a tag of the page, and what follows it begins with the mode's name.
TEST(LightModesTest, TheManualPagesNameEachSwitchsMode) {
    for (const auto& [page, section] :
         {std::pair{"lumbus-demo.1", "DESCRIPTION"}, std::pair{"lumbus.1", "COMMANDS"}}) {
        const std::vector<test_support::ManLine> lines =
            test_support::ManSectionLines(kSource + "/packaging/man/" + page, section);
        for (const LightMode& mode : kLightModes) {
            bool found = false;
            // The bound keeps lines[i + 1] valid, so a tag on the section's last line, with
            // nothing after it, does not count as found.
            for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
                if (lines[i].tag && lines[i].text == mode.switchName) {
                    found = true;
                    // A mode called "Abc" needs a following line that starts with "abc:". A tag
                    // that occurs more than once is checked at each occurrence.
                    EXPECT_TRUE(lines[i + 1].text.starts_with(Lower(mode.english) + ":"))
                        << page << " " << mode.switchName << ": " << lines[i + 1].text;
                }
            }
            EXPECT_TRUE(found) << page << " has no " << mode.switchName;
        }
    }
}

TEST(LightModesTest, TheReadmesTableHasEachModeWithItsNames) {
    std::ifstream file(kSource + "/README.md");
    std::stringstream readme;
    // If the file cannot be read, the text stays empty and every mode's search below fails.
    readme << file.rdbuf();
    for (const LightMode& mode : kLightModes) {
        // The leading newline ties the row to the start of a line, and the closing " |" makes the
        // English name fill its cell, so a longer name that merely begins the same does not match.
        const std::string row = "\n| " + Text(mode.switchName) + " | " + Text(mode.japanese) +
                                " | " + Text(mode.english) + " |";
        EXPECT_NE(readme.str().find(row), std::string::npos) << row;
    }
}

TEST(LightModesTest, TheMetadataListsEachModeInBothLanguages) {
    const auto items =
        ListItems(kSource + "/packaging/metainfo/example.c_seed_21791fa3.lumbus_demo.metainfo.xml");
    // Compared as a whole and in order: for each mode in table order, the item without a language,
    // then the "ja" one. A missing, extra or reordered <li> anywhere in the file fails the test.
    std::vector<std::pair<std::string, std::string>> expected;
    for (const LightMode& mode : kLightModes) {
        expected.emplace_back("", Text(mode.switchName) + ": " + Text(mode.english));
        expected.emplace_back("ja", Text(mode.switchName) + ": " + Text(mode.japanese));
    }
    EXPECT_EQ(items, expected);
}

}  // namespace
