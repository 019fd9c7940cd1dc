// Small form framework for the program's dialogs: forms laid out at fixed design coordinates,
// scaled for the running font, radio groups with an item index, and modal results.
#pragma once

#include <QDialog>
#include <QGroupBox>
#include <QStringList>

#include <vector>

class QButtonGroup;
class QRadioButton;

// What a modal form returns.
enum TModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2 };

// Maps design coordinates onto the running font. The forms were drawn for 8-point Tahoma at
// 96 DPI, whose text height is 13 pixels. A larger font scales every coordinate by the ratio of
// text heights (rounded as MulDiv rounds); where the font is also wider than the design font,
// the horizontal factor grows further so that no caption is clipped.
class TPXFormScale {
public:
    static constexpr int DesignTextHeight = 13;

    TPXFormScale() = default;
    TPXFormScale(int numeratorX, int numeratorY, int denominator);

    int X(int v) const;
    int Y(int v) const;
    // Design rectangle (left, top, width, height) in scaled pixels; edges are scaled, not sizes,
    // so neighbouring controls stay neighbours.
    QRect Rect(int left, int top, int width, int height) const;
    double FactorX() const { return double(mx_) / d_; }
    double FactorY() const { return double(my_) / d_; }
    // Raises the horizontal factor so that `needed` scaled pixels fit into `designRoom` design
    // pixels.
    void WidenFor(int needed, int designRoom);
    // The same for the vertical factor.
    void HeightenFor(int needed, int designRoom);

    // The scale for a font: text height / 13, never below 1.
    static TPXFormScale ForFont(const QFont& font);
    // Text height of a font as the forms measure it (ascent + descent).
    static int TextHeight(const QFont& font);

private:
    int mx_ = DesignTextHeight;
    int my_ = DesignTextHeight;
    int d_ = DesignTextHeight;
};

// A group box whose items are radio buttons arranged in columns; ItemIndex is the checked one,
// counted from 0, or -1 when none is checked. From the keyboard the group is one stop: Tab enters
// it at the checked button (the first when none is), and the arrow keys check the previous or
// next button, as radio groups do on every desktop.
class TPXRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    TPXRadioGroup(const QString& caption, const QStringList& items, QWidget* parent);

    int ItemIndex() const;
    void SetItemIndex(int index);
    int Columns() const { return columns_; }
    void SetColumns(int columns);
    int Count() const { return int(buttons_.size()); }
    QRadioButton* Button(int index) const { return buttons_.at(size_t(index)); }
    QStringList Items() const;

    // Places the buttons evenly in the group's current rectangle: columns side by side, rows
    // sharing the height below the caption.
    void ArrangeButtons();
    // Width one item gets after arranging, for a group of the given width.
    int ItemWidthFor(int groupWidth) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Only the checked button (or the first enabled one) takes Tab; the others take clicks.
    void UpdateTabStop();
    // Checks and focuses the next enabled button in the direction (-1 or +1), wrapping round.
    void Step(int from, int direction);

    QButtonGroup* group_;
    std::vector<QRadioButton*> buttons_;
    int columns_ = 1;
};

// A fixed-size modal form laid out at design coordinates. Controls are created by the derived
// form and registered with Place; Relayout applies the scale of the form's font.
class TPXForm : public QDialog {
    Q_OBJECT
public:
    TPXForm(const QString& caption, int clientWidth, int clientHeight, QWidget* parent);

    // Shows the form modally, centred on the screen; returns mrOk or mrCancel.
    int ShowModal();
    int ModalResult() const { return modalResult_; }
    const TPXFormScale& Scale() const { return scale_; }

    // Closes the form with a modal result (what the OK and Cancel buttons do).
    void CloseModal(int modalResult);
    void reject() override;  // Esc and the close box: Cancel

protected:
    // Registers a control at a design rectangle inside its parent. For a label, width is the
    // room it may take (it is sized to its text); a radio group's buttons are checked as well.
    void Place(QWidget* widget, int left, int top, int width, int height);
    // Sets the tab order; a radio group stands for its buttons. The first enabled control gets
    // the focus when the form is shown.
    void SetTabOrderList(const std::vector<QWidget*>& controls);
    // Computes the scale for the current font and places every control.
    void Relayout();
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct TPlacement {
        QWidget* widget;
        int left, top, width, height;
    };
    // Scaled pixels the control needs across its design width.
    int RequiredWidth(const TPlacement& p) const;
    // Scaled pixels the control needs down its design height.
    int RequiredHeight(const TPlacement& p) const;

    std::vector<TPlacement> placements_;
    std::vector<QWidget*> tabOrder_;
    int clientWidth_;
    int clientHeight_;
    int modalResult_ = mrNone;
    TPXFormScale scale_;
    bool inRelayout_ = false;
};
