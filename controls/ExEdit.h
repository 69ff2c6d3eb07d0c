// TExEdit: a one-line text entry whose text can be aligned left, right or centred, and which
// swallows the Enter key, so that Enter in it neither inserts anything nor reaches the
// window's default button.
#pragma once

#include <QLineEdit>
#include <cstdint>

class TExEdit : public QLineEdit {
    Q_OBJECT
    Q_PROPERTY(TAlignment Alignment READ Alignment WRITE SetAlignment NOTIFY AlignmentChanged)
    // An integer the owner keeps with the control, as its platform's edits carry one.
    Q_PROPERTY(int Tag MEMBER Tag)

public:
    enum TAlignment : uint8_t { taLeftJustify = 0, taRightJustify = 1, taCenter = 2 };
    Q_ENUM(TAlignment)

    explicit TExEdit(QWidget* parent = nullptr);

    TAlignment Alignment() const { return alignment_; }
    // Realigns the text at once; the text, the cursor, the selection and the focus stay.
    void SetAlignment(TAlignment value);

    int Tag = 0;

signals:
    // The focus came from or went to another control of the window (not merely another
    // window or a popup).
    void entered();
    void exited();
    void AlignmentChanged(TExEdit::TAlignment value);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    TAlignment alignment_ = taLeftJustify;
};
