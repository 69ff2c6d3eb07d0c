// Which language the programs show: the choice on lists of preferred languages, and the
// loader in a real process under each environment a user may have.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "Translation.h"

namespace {

using lumbus_translation::WantsEnglish;

// One call of WantsEnglish: the preferred languages in order, the messages locale beside them, and
// the answer expected.
struct ChoiceCase {
    const char* name;
    QStringList languages;
    // Decides only whether this is the C locale: C, C.UTF-8, POSIX and an empty text all expect
    // Japanese, whatever the list holds.
    const char* messages;
    bool english;
};

class Choice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, FollowsTheFirstLanguageOutsideTheCLocale) {
    const ChoiceCase& c = GetParam();
    // The list outranks the locale's own language: ja before en under en_US.UTF-8 expects false,
    // and en before ja under ja_JP.UTF-8 expects true. An empty list expects false too.
    EXPECT_EQ(WantsEnglish(c.languages, QString::fromLatin1(c.messages)), c.english);
}

// GoogleTest builds the test names from the row names, so these must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Languages, Choice,
    testing::Values(ChoiceCase{"C", {"C"}, "C", false},
                    ChoiceCase{"CUtf8", {"C"}, "C.UTF-8", false},
                    ChoiceCase{"Posix", {"C"}, "POSIX", false},
                    ChoiceCase{"NothingSet", {"C"}, "", false},
                    ChoiceCase{"Japanese", {"ja-JP", "ja-Jpan-JP", "ja"}, "ja_JP.UTF-8", false},
                    ChoiceCase{"JapaneseBare", {"ja"}, "ja", false},
                    ChoiceCase{"English", {"en-US", "en-Latn-US", "en"}, "en_US.UTF-8", true},
                    ChoiceCase{"German", {"de", "de-Latn-DE", "de-DE"}, "de_DE.UTF-8", true},
                    // The first language wins, as in LANGUAGE=ja:en and LANGUAGE=en:ja.
                    ChoiceCase{"JapaneseFirst", {"ja", "en"}, "en_US.UTF-8", false},
                    ChoiceCase{"JapaneseSecond", {"en", "ja"}, "ja_JP.UTF-8", true},
                    // LANGUAGE means nothing in the C locale (Qt lists it all the same).
                    ChoiceCase{"LanguageInC", {"de", "de-DE"}, "C.UTF-8", false},
                    // Jamaican Creole (jam) is not Japanese.
                    ChoiceCase{"NotJapanese", {"jam"}, "jam_JM", true},
                    ChoiceCase{"NoLanguages", {}, "en_US.UTF-8", false}),
    [](const testing::TestParamInfo<ChoiceCase>& row) { return row.param.name; });

// The three variables as a row sets them: null leaves one unset, while an empty text sets it to
// nothing.
struct MessagesCase {
    const char* name;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    // Empty when no variable is set, which is the locale that the row NothingSet above gives to
    // WantsEnglish.
    const char* locale;
};

class Messages : public testing::TestWithParam<MessagesCase> {};

// LC_ALL before LC_MESSAGES before LANG; an empty variable counts as unset.
TEST_P(Messages, TakesTheFirstVariableSet) {
    const MessagesCase& c = GetParam();
    // Changes the environment of the test process itself. Every row sets or unsets all three
    // variables, so no row depends on what the one before it left.
    const auto set = [](const char* name, const char* value) {
        if (value != nullptr) {
            qputenv(name, value);
        } else {
            // Storing an empty value here instead would make the row None test the same thing as
            // EmptyLcAll.
            qunsetenv(name);
        }
    };
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    // In the row EmptyLcAll, LC_ALL is empty and LC_MESSAGES unset, so LANG gives en_US.UTF-8.
    EXPECT_EQ(lumbus_translation::MessagesLocale(), QString::fromLatin1(c.locale));
}

INSTANTIATE_TEST_SUITE_P(
    Variables, Messages,
    testing::Values(MessagesCase{"None", nullptr, nullptr, nullptr, ""},
                    MessagesCase{"Lang", nullptr, nullptr, "de_DE.UTF-8", "de_DE.UTF-8"},
                    MessagesCase{"LcMessages", nullptr, "C", "de_DE.UTF-8", "C"},
                    MessagesCase{"LcAll", "ja_JP.UTF-8", "C", "de_DE.UTF-8", "ja_JP.UTF-8"},
                    MessagesCase{"EmptyLcAll", "", nullptr, "en_US.UTF-8", "en_US.UTF-8"}),
    [](const testing::TestParamInfo<MessagesCase>& row) { return row.param.name; });

struct RunCase {
    const char* name;
    QStringList environment;  // NAME=VALUE, on an environment without locale variables
    // The Japanese text is the source text itself, which translate() returns when no translation
    // is installed.
    const char* shown;        // what the window's exit button says
};

class Run : public testing::TestWithParam<RunCase> {};

TEST_P(Run, ShowsTheLanguageOfTheEnvironment) {
    const RunCase& c = GetParam();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The copied environment is that of this process, with whatever the developer's shell or the
    // Messages rows put there; a variable left in could decide the language instead of the row.
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"}) {
        environment.remove(QString::fromLatin1(name));
    }
    for (const QString& pair : c.environment) {
        // Splits at the first equals sign: LANGUAGE=ja:en gives the name LANGUAGE and the value
        // ja:en. Each entry needs that sign.
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        environment.insert(pair.left(equals), pair.mid(equals + 1));
    }
    QProcess probe;
    // Must come before start(), since a running process keeps the environment it was started with.
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(LUMBUS_TRANSLATION_PROBE), {});
    // Also false when the probe could not be started; without a finished process the checks below
    // would mean nothing.
    ASSERT_TRUE(probe.waitForFinished(60000)) << probe.errorString().toStdString();
    // The exit code is only meaningful after a normal exit, not after a crash.
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    // Compares the whole output: the probe writes no line end, so any extra byte on its standard
    // output fails the row.
    EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()), QString::fromUtf8(c.shown));
}

// These rows run the variables and the choice together: in MessagesEnglish, LC_MESSAGES overrides
// the Japanese LANG, and in LanguageInC, LANGUAGE=de changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Environments, Run,
    testing::Values(
        RunCase{"NoneSet", {}, "終了"}, RunCase{"C", {"LANG=C"}, "終了"},
        RunCase{"CUtf8", {"LANG=C.UTF-8"}, "終了"}, RunCase{"Posix", {"LANG=POSIX"}, "終了"},
        RunCase{"Japanese", {"LANG=ja_JP.UTF-8"}, "終了"},
        RunCase{"English", {"LANG=en_US.UTF-8"}, "Exit"},
        RunCase{"German", {"LANG=de_DE.UTF-8", "LANGUAGE=de"}, "Exit"},
        RunCase{"LanguageInC", {"LANG=C.UTF-8", "LANGUAGE=de"}, "終了"},
        RunCase{"JapaneseFirst", {"LANG=en_US.UTF-8", "LANGUAGE=ja:en"}, "終了"},
        RunCase{"MessagesEnglish", {"LANG=ja_JP.UTF-8", "LC_MESSAGES=en_US.UTF-8"}, "Exit"}),
    [](const testing::TestParamInfo<RunCase>& row) { return row.param.name; });

}  // namespace
