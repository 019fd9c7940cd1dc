/*
 * Lays out fixed-size dialog forms from design coordinates scaled to the current font.
 * TPXFormScale holds separate horizontal and vertical ratios that start at the font's text height
 * over the design text height and can only grow. TPXForm::Relayout widens or heightens them until
 * every placed control fits, then positions the controls and sizes the form. TPXRadioGroup
 * arranges its buttons in columns and keeps one tab stop. It moves the check with the arrow keys.
 */
#include "app/pxforms.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShowEvent>

#include <algorithm>

namespace {

// Finer steps than whole text-height pixels, so widening for a wide font adds no more than
// needed; the ratio itself is unchanged.
constexpr int kFraction = 64;

// v * m / d rounded half away from zero, as the framework's MulDiv rounds.
int MulDivRound(int v, int m, int d)
{
    // Computed in 64 bits, so a large coordinate times a large numerator cannot overflow. For 10 *
    // 3 / 4 the result is (30 + 2) / 4 = 8, and for -10 it is -8.
    const long long p = static_cast<long long>(v) * m;
    const long long h = d / 2;
    return int(p >= 0 ? (p + h) / d : -((-p + h) / d));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
TPXFormScale::TPXFormScale(int numeratorX, int numeratorY, int denominator)
    : mx_(numeratorX), my_(numeratorY), d_(denominator)
{
}

int TPXFormScale::X(int v) const { return MulDivRound(v, mx_, d_); }
int TPXFormScale::Y(int v) const { return MulDivRound(v, my_, d_); }

QRect TPXFormScale::Rect(int left, int top, int width, int height) const
{
    const int l = X(left), t = Y(top);
    // The far edge is scaled on its own and the width taken as the difference, so controls that
    // touch in design coordinates still touch after scaling.
    return QRect(l, t, X(left + width) - l, Y(top + height) - t);
}

namespace {
// Smallest numerator m with needed <= room * m / d.
int NumeratorFor(int needed, int designRoom, int d)
{
    // A control with no stated need or no design room gives 0, which never raises the numerator.
    if (designRoom <= 0 || needed <= 0)
        return 0;
    // Rounds up. With needed 130, room 100 and d 832, this gives (108160 + 99) / 100 = 1082, and
    // 100 * 1082 / 832 is 130.05, which is enough.
    return int((static_cast<long long>(needed) * d + designRoom - 1) / designRoom);
}
}  // namespace

// The ratio only grows, so several controls can each raise it and the largest need wins.
void TPXFormScale::WidenFor(int needed, int designRoom) { mx_ = std::max(mx_, NumeratorFor(needed, designRoom, d_)); }

void TPXFormScale::HeightenFor(int needed, int designRoom)
{
    my_ = std::max(my_, NumeratorFor(needed, designRoom, d_));
}

int TPXFormScale::TextHeight(const QFont& font)
{
    const QFontMetrics fm(font);
    return fm.ascent() + fm.descent();
}

TPXFormScale TPXFormScale::ForFont(const QFont& font)
{
    // The text height is held at no less than DesignTextHeight, so forms are never scaled below
    // their design size.
    const int th = std::max(TextHeight(font), int(DesignTextHeight));
    // Numerator and denominator are both multiplied by kFraction, so later widening can move in
    // 1/64 steps of a text-height pixel.
    return TPXFormScale(th * kFraction, th * kFraction, DesignTextHeight * kFraction);
}

// ---------------------------------------------------------------------------------------------
TPXRadioGroup::TPXRadioGroup(const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent), group_(new QButtonGroup(this))
{
    group_->setExclusive(true);
    int id = 0;
    for (const QString& text : items) {
        auto* button = new QRadioButton(text, this);
        group_->addButton(button, id++);
        buttons_.push_back(button);
        button->installEventFilter(this);
    }
    connect(group_, &QButtonGroup::idToggled, this, [this](int, bool) { UpdateTabStop(); });
    UpdateTabStop();
}

void TPXRadioGroup::UpdateTabStop()
{
    // The tab stop is the checked button. With none checked, or a disabled one checked, it is the
    // first enabled button, or the last button if none are enabled.
    int stop = ItemIndex();
    if (stop < 0 || !buttons_[size_t(stop)]->isEnabled())
        for (stop = 0; stop < Count() - 1 && !buttons_[size_t(stop)]->isEnabled(); ++stop) {
        }
    for (int i = 0; i < Count(); ++i)
        buttons_[size_t(i)]->setFocusPolicy(i == stop ? Qt::StrongFocus : Qt::ClickFocus);
}

void TPXRadioGroup::Step(int from, int direction)
{
    const int n = Count();
    // The loop runs k from 1 to n - 1, so the starting button is never chosen again and disabled
    // buttons are skipped. With 4 buttons, stepping back from 0 reaches index 3. If no other
    // button is enabled, nothing changes.
    for (int k = 1; k < n; ++k) {
        QRadioButton* b = buttons_[size_t(((from + direction * k) % n + n) % n)];
        if (b->isEnabled()) {
            b->setChecked(true);
            b->setFocus(direction < 0 ? Qt::BacktabFocusReason : Qt::TabFocusReason);
            return;
        }
    }
}

bool TPXRadioGroup::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto it = std::find(buttons_.begin(), buttons_.end(), watched);
        const auto* key = static_cast<QKeyEvent*>(event);
        // Only key presses on this group's own buttons are handled; Ctrl and Alt combinations pass
        // through untouched.
        if (it != buttons_.end() && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            const int from = int(it - buttons_.begin());
            switch (key->key()) {
            case Qt::Key_Up:
            case Qt::Key_Left: Step(from, -1); return true;
            case Qt::Key_Down:
            case Qt::Key_Right: Step(from, 1); return true;
            default: break;
            }
        }
    } else if (event->type() == QEvent::EnabledChange) {
        UpdateTabStop();
    }
    return QGroupBox::eventFilter(watched, event);
}

int TPXRadioGroup::ItemIndex() const { return group_->checkedId(); }

void TPXRadioGroup::SetItemIndex(int index)
{
    // An index outside the items clears every button.
    if (index >= 0 && index < Count()) {
        buttons_[size_t(index)]->setChecked(true);
        return;
    }
    // An exclusive group cannot uncheck its last button: lift exclusivity for a moment.
    group_->setExclusive(false);
    for (QRadioButton* b : buttons_)
        b->setChecked(false);
    group_->setExclusive(true);
    UpdateTabStop();
}

void TPXRadioGroup::SetColumns(int columns)
{
    // The column count is held to the range 1 to 16.
    columns_ = std::clamp(columns, 1, 16);
    ArrangeButtons();
}

QStringList TPXRadioGroup::Items() const
{
    QStringList items;
    for (const QRadioButton* b : buttons_)
        items << b->text();
    return items;
}

int TPXRadioGroup::ItemWidthFor(int groupWidth) const { return (groupWidth - 10) / columns_; }

void TPXRadioGroup::ArrangeButtons()
{
    const int n = Count();
    if (n == 0)
        return;
    // Buttons fill each column top to bottom before starting the next. With 5 items in 2 columns
    // there are 3 rows: items 0 to 2 go in column 0 and items 3 and 4 in column 1.
    const int rows = (n + columns_ - 1) / columns_;
    const int th = TPXFormScale::TextHeight(font());
    const int buttonWidth = ItemWidthFor(width());
    // The room below the caption is split evenly between the rows, and the remainder is halved and
    // added above the first row.
    const int room = height() - th - 5;
    const int buttonHeight = std::max(1, room / rows);
    const int topMargin = th + 1 + (room > 0 ? room % rows : 0) / 2;
    for (int i = 0; i < n; ++i) {
        const int column = i / rows, row = i % rows;
        buttons_[size_t(i)]->setGeometry(column * buttonWidth + 8, row * buttonHeight + topMargin, buttonWidth,
                                         buttonHeight);
    }
}

void TPXRadioGroup::resizeEvent(QResizeEvent* event)
{
    QGroupBox::resizeEvent(event);
    ArrangeButtons();
}

// ---------------------------------------------------------------------------------------------
namespace {

// The forms' font: 8-point Tahoma where it is installed, otherwise the platform's default.
QFont FormFont()
{
    // A pixel size of 11 is used for Tahoma; any other font keeps the application's size.
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) {
        QFont tahoma(QStringLiteral("Tahoma"));
        tahoma.setPixelSize(11);
        return tahoma;
    }
    return QGuiApplication::font();
}

}  // namespace

TPXForm::TPXForm(const QString& caption, int clientWidth, int clientHeight, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      clientWidth_(clientWidth), clientHeight_(clientHeight)
{
    setWindowTitle(caption);
    setModal(true);
    setFont(FormFont());
    // The form keeps its design size until Relayout scales it.
    setFixedSize(clientWidth, clientHeight);
}

void TPXForm::Place(QWidget* widget, int left, int top, int width, int height)
{
    // Coordinates are stored in design units; Relayout scales them each time it runs.
    placements_.push_back(TPlacement{widget, left, top, width, height});
}

int TPXForm::RequiredWidth(const TPlacement& p) const
{
    const QFontMetrics fm(p.widget->font());
    if (auto* group = qobject_cast<TPXRadioGroup*>(p.widget)) {
        int widest = 0;
        for (int i = 0; i < group->Count(); ++i)
            widest = std::max(widest, group->Button(i)->sizeHint().width());
        // (groupWidth - 10) / columns must hold the widest item.
        return std::max(widest * group->Columns() + 10 + group->Columns(), fm.horizontalAdvance(group->title()) + 24);
    }
    if (auto* box = qobject_cast<QGroupBox*>(p.widget))
        return fm.horizontalAdvance(box->title()) + 24;
    if (auto* label = qobject_cast<QLabel*>(p.widget))
        return label->sizeHint().width() + 4;
    if (auto* button = qobject_cast<QPushButton*>(p.widget))
        return fm.horizontalAdvance(button->text()) + 16;
    if (qobject_cast<QLineEdit*>(p.widget))
        return fm.horizontalAdvance(QStringLiteral("00000")) + 10;
    // Any other widget states no need, so it never widens the form.
    return 0;
}

int TPXForm::RequiredHeight(const TPlacement& p) const
{
    if (auto* group = qobject_cast<TPXRadioGroup*>(p.widget)) {
        int tallest = 0;
        for (int i = 0; i < group->Count(); ++i)
            tallest = std::max(tallest, group->Button(i)->sizeHint().height());
        const int rows = (group->Count() + group->Columns() - 1) / group->Columns();
        return rows * tallest + TPXFormScale::TextHeight(group->font()) + 5;
    }
    if (auto* edit = qobject_cast<QLineEdit*>(p.widget))
        return QFontMetrics(edit->font()).height() + 6;
    if (qobject_cast<QPushButton*>(p.widget))
        return QFontMetrics(p.widget->font()).height() + 6;
    return 0;
}

void TPXForm::Relayout()
{
    // Setting geometry inside the loop can raise events that call back here, so nested calls
    // return at once.
    if (inRelayout_)
        return;
    inRelayout_ = true;
    TPXFormScale scale = TPXFormScale::ForFont(font());
    // The first pass only grows the scale, so every control is placed with the one final ratio.
    for (const TPlacement& p : placements_) {
        scale.WidenFor(RequiredWidth(p), p.width);
        scale.HeightenFor(RequiredHeight(p), p.height);
    }
    scale_ = scale;

    for (const TPlacement& p : placements_) {
        const QRect r = scale.Rect(p.left, p.top, p.width, p.height);
        if (auto* label = qobject_cast<QLabel*>(p.widget))
            label->setGeometry(r.left(), r.top(), label->sizeHint().width(), label->sizeHint().height());
        else
            p.widget->setGeometry(r);
        if (auto* group = qobject_cast<TPXRadioGroup*>(p.widget))
            group->ArrangeButtons();
    }
    setFixedSize(scale.X(clientWidth_), scale.Y(clientHeight_));
    inRelayout_ = false;
}

void TPXForm::SetTabOrderList(const std::vector<QWidget*>& controls)
{
    tabOrder_ = controls;
    QWidget* previous = nullptr;
    for (QWidget* control : controls) {
        std::vector<QWidget*> stops;
        // A radio group joins the tab chain through each of its buttons in turn.
        if (auto* group = qobject_cast<TPXRadioGroup*>(control))
            for (int i = 0; i < group->Count(); ++i)
                stops.push_back(group->Button(i));
        else
            stops.push_back(control);
        for (QWidget* stop : stops) {
            if (previous)
                setTabOrder(previous, stop);
            previous = stop;
        }
    }
}

int TPXForm::ShowModal()
{
    modalResult_ = mrNone;
    Relayout();
    // Focus goes to the first enabled control in the tab order; in a radio group that is its
    // checked button, or its first button when none is checked.
    for (QWidget* control : tabOrder_) {
        if (!control->isEnabled())
            continue;
        if (auto* group = qobject_cast<TPXRadioGroup*>(control)) {
            const int index = group->ItemIndex();
            group->Button(index >= 0 ? index : 0)->setFocus(Qt::TabFocusReason);
        } else {
            control->setFocus(Qt::TabFocusReason);
        }
        break;
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centred in the primary screen's available area, using the size Relayout has just set.
        move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
    }
    exec();
    // A form closed without CloseModal reports mrCancel.
    if (modalResult_ == mrNone)
        modalResult_ = mrCancel;
    return modalResult_;
}

void TPXForm::CloseModal(int modalResult)
{
    modalResult_ = modalResult;
    done(modalResult);
}

// Escape and the close button end the form through CloseModal, so they report mrCancel.
void TPXForm::reject() { CloseModal(mrCancel); }

void TPXForm::showEvent(QShowEvent* event)
{
    // Runs before the base handler, so the form has its scaled size and layout when it first
    // appears.
    Relayout();
    QDialog::showEvent(event);
}

void TPXForm::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    // A new font or style changes text sizes, so the scale is worked out again.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        Relayout();
}
