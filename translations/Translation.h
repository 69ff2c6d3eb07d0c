// The program's language. Its own texts are Japanese; an English translation, built into
// the executable, is installed for everyone whose preferred language is not Japanese.
// lumbus-demo and lumbus-module share it.
#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;
class QTranslator;

namespace lumbus_translation {

// Whether the English texts are shown to a user whose preferred UI languages are
// `uiLanguages` (best first, as QLocale::uiLanguages gives them: "en-US", "de", "ja-JP")
// and whose messages locale is `messagesLocale` (LC_ALL, else LC_MESSAGES, else LANG).
// The C and POSIX locales keep the Japanese texts whatever LANGUAGE says, as gettext does,
// so the program looks as designed wherever no language is set; so does a list that
// starts with Japanese. Every other language, English or one without a translation of
// its own, gets English.
bool WantsEnglish(const QStringList& uiLanguages, const QString& messagesLocale);

// The messages locale as the C library chooses it from the environment: the first of
// LC_ALL, LC_MESSAGES and LANG that is set and not empty; empty when none is.
QString MessagesLocale();

// Installs the English translation into `app` whatever the locale; the translator, a child
// of `app` (deleting it takes the translation out again), or null when it failed to load.
QTranslator* InstallEnglish(QCoreApplication* app);

// Installs the English translation into `app` (the translator is its child) when
// WantsEnglish says so for the system's locale; whether it did. Call it after the
// application object is made and before any window is built.
bool InstallTranslation(QCoreApplication* app);

}  // namespace lumbus_translation
