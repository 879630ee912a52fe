// The window's style with the panel of a line edit, and a group box's frame,
// drawn once per size, state and colours and then copied: the value boxes are
// repainted twice a polling tick (red while a reply is awaited, black once
// decoded), the frame around the counters once, and the frames, which never
// change, were most of that cost.
#pragma once

#include <QProxyStyle>

namespace sensortool {

class PanelCacheStyle : public QProxyStyle
{
public:
    // Wraps the application's own style, by its name.
    PanelCacheStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
        const QWidget *widget = nullptr) const override;
    // A group box's frame and title, drawn once per size, state, title and
    // colours, then copied.
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
        QPainter *painter, const QWidget *widget = nullptr) const override;
};

} // namespace sensortool
