#include "Translation.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

namespace lumbus_translation {

namespace {

// The compiled English translation, a resource of the executable (translations/CMakeLists).
constexpr char kEnglishFile[] = ":/i18n/lumbus_en.qm";

bool IsCLocale(const QString& locale) {
    // "C", "C.UTF-8", "C.utf8", "POSIX"; an empty value means no locale is set at all.
    return locale.isEmpty() || locale == QLatin1String("C") ||
           locale.startsWith(QLatin1String("C.")) || locale == QLatin1String("POSIX");
}

bool IsJapanese(const QString& language) {
    // "ja", "ja-JP", "ja_JP", "ja-Jpan-JP"; not a language whose code only begins with j-a.
    return language == QLatin1String("ja") || language.startsWith(QLatin1String("ja-")) ||
           language.startsWith(QLatin1String("ja_"));
}

}  // namespace

bool WantsEnglish(const QStringList& uiLanguages, const QString& messagesLocale) {
    if (IsCLocale(messagesLocale) || uiLanguages.isEmpty()) {
        return false;
    }
    const QString& first = uiLanguages.front();
    return !IsCLocale(first) && !IsJapanese(first);
}

QString MessagesLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty()) {
            return value;
        }
    }
    return {};
}

QTranslator* InstallEnglish(QCoreApplication* app) {
    auto* english = new QTranslator(app);
    if (!english->load(QString::fromLatin1(kEnglishFile)) ||
        !QCoreApplication::installTranslator(english)) {
        delete english;
        return nullptr;
    }
    return english;
}

bool InstallTranslation(QCoreApplication* app) {
    return WantsEnglish(QLocale::system().uiLanguages(), MessagesLocale()) &&
           InstallEnglish(app) != nullptr;
}

}  // namespace lumbus_translation
