// A recording window for the operations' tests, starting with the window's
// own initial texts.
#pragma once

#include "operations/mainview.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sensortool {

class FakeView : public MainView
{
public:
    struct Message
    {
        std::string text;
        std::string title;
        MessageIcon icon;
    };

    FakeView();

    std::string text(Ctl control) const override { return texts.at(control); }
    void setText(Ctl control, const std::string &value) override { texts[control] = value; }
    void setTextColor(Ctl control, TextColor color) override { colors[control] = color; }
    void raise(Lamp lamp) override;
    void messageBox(const std::string &text, const std::string &title, MessageIcon icon) override;
    void setTimerInterval(int milliseconds) override { timerInterval = milliseconds; }
    void setTimerEnabled(bool enabled) override { timerEnabled = enabled; }
    int listIndex(List list) const override { return list == List::Combo1 ? combo1 : combo2; }
    void setListIndex(List list, int index) override;
    int listCount(List list) const override;
    std::string listText(List list, int index) const override;
    void showPanel() override { panelShown = true; }

    Lamp frontLamp() const { return lamps.front(); }
    // The colour a box was last given; none while it keeps the default colour.
    std::optional<TextColor> color(Ctl control) const;

    std::map<Ctl, std::string> texts;
    std::map<Ctl, TextColor> colors;
    std::vector<Lamp> lamps; // front first
    std::vector<Message> messages;
    // Runs while a message box is "open", before it returns.
    std::function<void(const Message &)> onMessageBox;
    std::vector<std::string> combo1Items;
    std::vector<std::string> combo2Items;
    int combo1 = -1;
    int combo2 = -1;
    int timerInterval = 0;
    bool timerEnabled = false;
    bool panelShown = false;
};

} // namespace sensortool
