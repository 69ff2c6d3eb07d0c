// TExEdit on real widgets: the Enter key, Ctrl+Enter's line feed, focus entry without
// selection, and alignment changes that keep text, cursor and focus.
#include <QHBoxLayout>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "ExEdit.h"
#include "enter_counter.h"

namespace {

using test_support::EnterCounter;

// A window holding a plain edit and then the edit under test.
struct Window {
    // Declared first because the edits below take it as their parent in their initialisers. It
    // also deletes them when the window goes out of scope, so nothing here frees them by hand.
    QWidget top;
    // Qt's tab chain follows the order of creation, so Tab leads from this edit to the one below.
    // tabMovesOnWithoutSelecting depends on that order.
    QLineEdit* before = new QLineEdit(&top);
    TExEdit* edit = new TExEdit(&top);
    EnterCounter counter;

    Window() {
        auto* layout = new QHBoxLayout(&top);
        layout->addWidget(before);
        layout->addWidget(edit);
        // The filter sees only what is delivered to the window itself. A key press ignored by a
        // child is passed up to its parent, so a count of 0 means that the edit accepted the key.
        top.installEventFilter(&counter);
        top.show();
    }
    // Widgets get real focus only in the active window, so tests that check hasFocus call this
    // first. It returns false when the window doesn't become active in time.
    bool Activate() {
        QApplication::setActiveWindow(&top);
        return QTest::qWaitForWindowActive(&top);
    }
};

}  // namespace

class ExEditTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table
    // for the slot of the same name, which then runs once per row.
    void enterKeys_data();
    void enterKeys();
    void otherKeysPassToTheEdit();
    void tabMovesOnWithoutSelecting();
    void enterAndExitSignals_data();
    void enterAndExitSignals();
    void alignment_data();
    void alignment();
    void unchangedAlignmentDoesNothing();
    void alignmentFromProperty();
    void longTextScrollsInOneLine();
};

void ExEditTest::enterKeys_data() {
    QTest::addColumn<int>("key");
    // A value must be streamed with exactly the type of its column, hence the wrapping of single
    // modifiers below. The key travels as an int and is cast back in the test.
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("text");

    const Qt::KeyboardModifiers none;
    QTest::newRow("Enter") << int(Qt::Key_Return) << none << "100";
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier)
                                  << "100";
    QTest::newRow("Shift+Enter") << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::ShiftModifier)
                                 << "100";
    QTest::newRow("Alt+Enter") << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::AltModifier)
                               << "100";
    QTest::newRow("Ctrl+Enter: line feed")
        << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::ControlModifier) << "10\n0";
}

void ExEditTest::enterKeys() {
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, text);

    Window w;
    w.edit->setText(QStringLiteral("100"));
    // The cursor stands between the two zeros, so the line feed shows where it went: "10\n0" at
    // the cursor, but "100\n" if it were appended.
    w.edit->setCursorPosition(2);
    // A plain QLineEdit emits both signals on Enter. Counts of 0 therefore show that the base
    // class never got to handle the key.
    QSignalSpy returnPressed(w.edit, &QLineEdit::returnPressed);
    QSignalSpy editingFinished(w.edit, &QLineEdit::editingFinished);

    QTest::keyClick(w.edit, static_cast<Qt::Key>(key), modifiers);

    QCOMPARE(w.edit->text(), text);
    QCOMPARE(w.counter.presses, 0);  // taken by the edit: nothing reaches the window
    QCOMPARE(returnPressed.count(), 0);
    QCOMPARE(editingFinished.count(), 0);
}

void ExEditTest::otherKeysPassToTheEdit() {
    Window w;
    // A letter, a digit, a space and a symbol: the edit filters no kind of character.
    QTest::keyClicks(w.edit, QStringLiteral("a1 $"));
    QCOMPARE(w.edit->text(), QStringLiteral("a1 $"));
}

void ExEditTest::tabMovesOnWithoutSelecting() {
    Window w;
    QVERIFY(w.Activate());
    // The text must not be empty, or hasSelectedText would be false even if focus entry did
    // select.
    w.edit->setText(QStringLiteral("250"));
    w.before->setText(QStringLiteral("abc"));
    w.before->setFocus();
    QTRY_VERIFY(w.before->hasFocus());

    QTest::keyClick(w.before, Qt::Key_Tab);
    QTRY_VERIFY(w.edit->hasFocus());
    QVERIFY(!w.edit->hasSelectedText());

    QTest::keyClick(w.edit, Qt::Key_Backtab);
    QTRY_VERIFY(w.before->hasFocus());
    QVERIFY(w.before->hasSelectedText());  // the plain edit does select: the difference
}

void ExEditTest::enterAndExitSignals_data() {
    QTest::addColumn<Qt::FocusReason>("reason");
    QTest::addColumn<bool>("raised");

    QTest::newRow("tab") << Qt::TabFocusReason << true;
    QTest::newRow("mouse") << Qt::MouseFocusReason << true;
    QTest::newRow("other") << Qt::OtherFocusReason << true;
    // Focus that moves because of another window or a popup is not an entry or an exit, so neither
    // signal is raised.
    QTest::newRow("another window") << Qt::ActiveWindowFocusReason << false;
    QTest::newRow("popup") << Qt::PopupFocusReason << false;
}

void ExEditTest::enterAndExitSignals() {
    QFETCH(Qt::FocusReason, reason);
    QFETCH(bool, raised);

    Window w;
    QSignalSpy entered(w.edit, &TExEdit::entered);
    QSignalSpy exited(w.edit, &TExEdit::exited);

    // The focus events are built by hand, which fixes the reason exactly and needs no active
    // window.
    QFocusEvent in(QEvent::FocusIn, reason);
    QApplication::sendEvent(w.edit, &in);
    QCOMPARE(entered.count(), raised ? 1 : 0);
    QCOMPARE(exited.count(), 0);

    QFocusEvent out(QEvent::FocusOut, reason);
    QApplication::sendEvent(w.edit, &out);
    // The spies add up over both events, so this also shows that leaving doesn't raise entered
    // again.
    QCOMPARE(entered.count(), raised ? 1 : 0);
    QCOMPARE(exited.count(), raised ? 1 : 0);
}

void ExEditTest::alignment_data() {
    QTest::addColumn<TExEdit::TAlignment>("value");
    QTest::addColumn<Qt::Alignment>("horizontal");

    QTest::newRow("right") << TExEdit::taRightJustify << Qt::Alignment(Qt::AlignRight);
    QTest::newRow("centre") << TExEdit::taCenter << Qt::Alignment(Qt::AlignHCenter);
    QTest::newRow("left") << TExEdit::taLeftJustify << Qt::Alignment(Qt::AlignLeft);
}

void ExEditTest::alignment() {
    QFETCH(TExEdit::TAlignment, value);
    QFETCH(Qt::Alignment, horizontal);

    Window w;
    QVERIFY(w.Activate());
    // Start from another alignment, so that every row is a change.
    w.edit->SetAlignment(value == TExEdit::taCenter ? TExEdit::taRightJustify : TExEdit::taCenter);
    w.edit->setText(QStringLiteral("12345"));
    w.edit->setFocus();
    QTRY_VERIFY(w.edit->hasFocus());
    // Characters 1 and 2 of "12345" are "23". A selection in the middle would be lost if the
    // change of alignment set the text again.
    w.edit->setSelection(1, 2);
    // Created after the first SetAlignment, so only the change under test is counted.
    QSignalSpy changed(w.edit, &TExEdit::AlignmentChanged);

    w.edit->SetAlignment(value);

    QCOMPARE(w.edit->Alignment(), value);
    // The mask drops the vertical bits, which alignment() returns together with the horizontal
    // ones.
    QCOMPARE(w.edit->alignment() & Qt::AlignHorizontal_Mask, horizontal);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(w.edit->text(), QStringLiteral("12345"));
    QCOMPARE(w.edit->selectionStart(), 1);
    QCOMPARE(w.edit->selectedText(), QStringLiteral("23"));
    QVERIFY(w.edit->hasFocus());
}

void ExEditTest::unchangedAlignmentDoesNothing() {
    TExEdit edit;
    QCOMPARE(edit.Alignment(), TExEdit::taLeftJustify);  // a new control's
    QSignalSpy changed(&edit, &TExEdit::AlignmentChanged);
    edit.SetAlignment(TExEdit::taLeftJustify);
    QCOMPARE(changed.count(), 0);
    edit.SetAlignment(TExEdit::taRightJustify);
    edit.SetAlignment(TExEdit::taRightJustify);
    QCOMPARE(changed.count(), 1);
}

void ExEditTest::alignmentFromProperty() {
    TExEdit edit;
    // setProperty returns true only for a property declared in the class; an undeclared name would
    // become a dynamic property and give false.
    QVERIFY(edit.setProperty("Alignment", QVariant::fromValue(TExEdit::taRightJustify)));
    QCOMPARE(edit.Alignment(), TExEdit::taRightJustify);
    QVERIFY(edit.alignment() & Qt::AlignRight);
}

void ExEditTest::longTextScrollsInOneLine() {
    Window w;
    // Forty digits cannot fit into 40 pixels, so one end of the text is outside the box unless it
    // scrolls.
    w.edit->setFixedWidth(40);
    w.edit->SetAlignment(TExEdit::taRightJustify);
    w.edit->setText(QStringLiteral("1234567890123456789012345678901234567890"));
    QVERIFY(QTest::qWaitForWindowExposed(&w.top));

    // The edit scrolls its text while painting.
    w.edit->end(false);
    // repaint paints at once, where update would only schedule it, so the scroll position is
    // current when the cursor rectangle is read.
    w.edit->repaint();
    const QRect end = w.edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    w.edit->home(false);
    w.edit->repaint();
    const QRect home = w.edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    // Both ends of the text can be brought into the box, on the same line.
    QCOMPARE(end.top(), home.top());
    QVERIFY(w.edit->rect().contains(end.center()));
    QVERIFY(w.edit->rect().contains(home.center()));
}

QTEST_MAIN(ExEditTest)
#include "exedit_test.moc"
