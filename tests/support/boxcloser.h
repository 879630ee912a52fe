// Presses OK on the next real message box and keeps what it said.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

namespace sensortool {

// arm() comes before the call that opens the modal box: its timer fires inside that box's own
// event loop, polls every 10 ms until a box is up, then clicks OK to unblock the caller.
struct BoxCloser
{
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    bool seen = false;
    void arm()
    {
        QTimer::singleShot(0, [this] { closeWhenShown(); });
    }
    void closeWhenShown()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(10, [this] { closeWhenShown(); });
            return;
        }
        seen = true;
        // Read before the click, since OK ends the box.
        text = box->text();
        title = box->windowTitle();
        icon = box->icon();
        buttons = int(box->buttons().size());
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    }
};

} // namespace sensortool
