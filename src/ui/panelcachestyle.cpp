#include "ui/panelcachestyle.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyleOption>

#include <functional>

namespace sensortool {

namespace {

// What `draw` paints into a rectangle of `size` at the origin, drawn once onto
// `beneath` for each key and then copied to `at`.
void drawCached(QPainter *painter, const QString &key, QSize size, const QColor &beneath, QPoint at,
    const std::function<void(QPainter &, const QRect &)> &draw)
{
    const qreal ratio = painter->device()->devicePixelRatio();
    const QString full = key + QStringLiteral("@%1-%2").arg(ratio).arg(beneath.rgba());
    QPixmap picture;
    if (!QPixmapCache::find(full, &picture)) {
        picture = QPixmap(size * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(beneath);
        QPainter onPicture(&picture);
        onPicture.setFont(painter->font());
        onPicture.setPen(painter->pen());
        onPicture.setBrush(painter->brush());
        draw(onPicture, QRect(QPoint(0, 0), size));
        onPicture.end();
        QPixmapCache::insert(full, picture);
    }
    painter->drawPixmap(at, picture);
}

// The plain background of a widget's parent, where it has one.
QColor backgroundBeneath(const QWidget *widget)
{
    const QWidget *parent = widget ? widget->parentWidget() : nullptr;
    return parent && parent->autoFillBackground()
        ? parent->palette().color(parent->backgroundRole())
        : QColor(Qt::transparent);
}

} // namespace

PanelCacheStyle::PanelCacheStyle()
    : QProxyStyle(QApplication::style()->name())
{ }

void PanelCacheStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option,
    QPainter *painter, const QWidget *widget) const
{
    const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
    if (element != PE_PanelLineEdit || !frame || option->rect.isEmpty()) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // A box marked opaque sits on its parent's plain background: the panel is
    // composed onto that colour once, so the box paints every pixel itself and
    // nothing beneath it is repainted with it.
    const bool opaque = widget && widget->testAttribute(Qt::WA_OpaquePaintEvent);
    const QColor beneath = opaque ? backgroundBeneath(widget) : QColor(Qt::transparent);
    // Everything of the option that a style's panel depends on.
    const QPalette &palette = option->palette;
    const QString key = QStringLiteral("sensortool-panel-%1x%2-%3-%4-%5-%6-%7-%8-%9")
                            .arg(option->rect.width())
                            .arg(option->rect.height())
                            .arg(uint(option->state))
                            .arg(int(option->direction))
                            .arg(frame->lineWidth)
                            .arg(palette.color(QPalette::Base).rgba())
                            .arg(palette.color(QPalette::Window).rgba())
                            .arg(palette.color(QPalette::Highlight).rgba())
                            .arg(palette.color(QPalette::Shadow).rgba());
    drawCached(painter, key, option->rect.size(), beneath, option->rect.topLeft(),
        [&](QPainter &onPanel, const QRect &rect) {
            QStyleOptionFrame atOrigin(*frame);
            atOrigin.rect = rect;
            QProxyStyle::drawPrimitive(element, &atOrigin, &onPanel, widget);
        });
}

void PanelCacheStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
    QPainter *painter, const QWidget *widget) const
{
    const auto *box = qstyleoption_cast<const QStyleOptionGroupBox *>(option);
    if (control != CC_GroupBox || !box || option->rect.isEmpty()) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    // The frame and its title drawn once and then copied: a counter that
    // changes inside a frame repaints the frame behind it, and the style's
    // frame, drawn whole however little of it shows, was most of a polling
    // tick's cost on a display. It is drawn onto the plain background of the
    // parent beneath, so the copy is the pixels the style would have drawn.
    const QString key = QStringLiteral("sensortool-groupbox-%1x%2-%3-%4-%5-%6-%7-%8-%9-%10-%11")
                            .arg(option->rect.width())
                            .arg(option->rect.height())
                            .arg(uint(option->state))
                            .arg(int(option->direction))
                            .arg(uint(box->subControls))
                            .arg(uint(box->features))
                            .arg(int(box->textAlignment))
                            .arg(box->textColor.rgba())
                            .arg(option->palette.cacheKey())
                            .arg(painter->font().key())
                            .arg(box->text);
    drawCached(painter, key, option->rect.size(), backgroundBeneath(widget), option->rect.topLeft(),
        [&](QPainter &onFrame, const QRect &rect) {
            QStyleOptionGroupBox atOrigin(*box);
            atOrigin.rect = rect;
            QProxyStyle::drawComplexControl(control, &atOrigin, &onFrame, widget);
        });
}

} // namespace sensortool
