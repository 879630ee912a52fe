#include "ui/panelcachestyle.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyleOption>

namespace sensortool {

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
    const QWidget *parent = widget ? widget->parentWidget() : nullptr;
    const bool opaque = widget && widget->testAttribute(Qt::WA_OpaquePaintEvent) && parent
        && parent->autoFillBackground();
    const QColor beneath
        = opaque ? parent->palette().color(parent->backgroundRole()) : QColor(Qt::transparent);
    // Everything of the option that a style's panel depends on.
    const QPalette &palette = option->palette;
    const qreal ratio = painter->device()->devicePixelRatio();
    const QString key = QStringLiteral("sensortool-panel-%1x%2@%3-%4-%5-%6-%7-%8-%9-%10-%11")
                            .arg(option->rect.width())
                            .arg(option->rect.height())
                            .arg(ratio)
                            .arg(uint(option->state))
                            .arg(int(option->direction))
                            .arg(frame->lineWidth)
                            .arg(palette.color(QPalette::Base).rgba())
                            .arg(palette.color(QPalette::Window).rgba())
                            .arg(palette.color(QPalette::Highlight).rgba())
                            .arg(palette.color(QPalette::Shadow).rgba())
                            .arg(beneath.rgba());
    QPixmap panel;
    if (!QPixmapCache::find(key, &panel)) {
        panel = QPixmap(option->rect.size() * ratio);
        panel.setDevicePixelRatio(ratio);
        panel.fill(beneath);
        QStyleOptionFrame atOrigin(*frame);
        atOrigin.rect = QRect(QPoint(0, 0), option->rect.size());
        QPainter onPanel(&panel);
        QProxyStyle::drawPrimitive(element, &atOrigin, &onPanel, widget);
        onPanel.end();
        QPixmapCache::insert(key, panel);
    }
    painter->drawPixmap(option->rect.topLeft(), panel);
}

void PanelCacheStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
    QPainter *painter, const QWidget *widget) const
{
    const auto *box = qstyleoption_cast<const QStyleOptionGroupBox *>(option);
    if (control != CC_GroupBox || !box || option->rect.isEmpty()) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    // The frame and its title drawn once onto a picture and then copied: a counter that changes
    // inside a frame repaints the frame behind it, and the style's frame, drawn whole however
    // little of it shows, was most of a polling tick's cost on a display. Drawn onto the plain
    // background of the parent beneath, where it has one, so the copy is the very pixels the style
    // would have drawn there.
    const QWidget *parent = widget ? widget->parentWidget() : nullptr;
    const QColor beneath = parent && parent->autoFillBackground()
        ? parent->palette().color(parent->backgroundRole())
        : QColor(Qt::transparent);
    const QPalette &palette = option->palette;
    const qreal ratio = painter->device()->devicePixelRatio();
    const QString key
        = QStringLiteral("sensortool-groupbox-%1x%2@%3-%4-%5-%6-%7-%8-%9-%10-%11-%12-%13")
              .arg(option->rect.width())
              .arg(option->rect.height())
              .arg(ratio)
              .arg(uint(option->state))
              .arg(int(option->direction))
              .arg(uint(box->subControls))
              .arg(uint(box->features))
              .arg(int(box->textAlignment))
              .arg(box->textColor.rgba())
              .arg(palette.cacheKey())
              .arg(painter->font().key())
              .arg(beneath.rgba())
              .arg(box->text);
    QPixmap frame;
    if (!QPixmapCache::find(key, &frame)) {
        frame = QPixmap(option->rect.size() * ratio);
        frame.setDevicePixelRatio(ratio);
        frame.fill(beneath);
        QStyleOptionGroupBox atOrigin(*box);
        atOrigin.rect = QRect(QPoint(0, 0), option->rect.size());
        QPainter onFrame(&frame);
        onFrame.setFont(painter->font());
        onFrame.setPen(painter->pen());
        onFrame.setBrush(painter->brush());
        QProxyStyle::drawComplexControl(control, &atOrigin, &onFrame, widget);
        onFrame.end();
        QPixmapCache::insert(key, frame);
    }
    painter->drawPixmap(option->rect.topLeft(), frame);
}

} // namespace sensortool
