// The language of a Qt Test row, for the tests that build the window in both of its
// languages: a column "english" with the rows "Japanese" and "English", and the built-in
// English translation, installed for an English row and taken out again after it.
// A test that uses it links the translation library.
#pragma once

#include <QCoreApplication>
#include <QTest>
#include <QTranslator>
#include <memory>

#include "Translation.h"

namespace test_support {

class RowLanguage {
public:
    // The column and its two rows, for a test's _data function.
    static void AddRows() {
        QTest::addColumn<bool>("english");
        QTest::newRow("Japanese") << false;
        QTest::newRow("English") << true;
    }

    // Installs the English translation when `english`; whether the language is in place.
    bool Install(bool english) {
        Reset();
        if (english) {
            english_.reset(lumbus_translation::InstallEnglish(QCoreApplication::instance()));
            return english_ != nullptr;
        }
        return true;
    }

    // Takes the translation out: the texts made after this are Japanese again.
    void Reset() { english_.reset(); }

private:
    std::unique_ptr<QTranslator> english_;
};

}  // namespace test_support
