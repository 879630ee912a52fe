// The window's style with the panel of a line edit drawn once per size, state
// and colours and then copied: the value boxes are repainted twice a polling
// tick (red while a reply is awaited, black once decoded), and the frame,
// which never changes, was most of that cost.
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
};

} // namespace sensortool
