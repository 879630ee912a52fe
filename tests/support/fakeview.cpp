/*
 * Keeps the window's state in plain containers that tests can read and preset directly: the
 * constructor fills in starting texts, lamps and list entries, and later calls overwrite, reorder
 * or append. A message box is recorded first, then onMessageBox runs if set.
 */
#include "fakeview.h"

#include <algorithm>

namespace sensortool {

FakeView::FakeView()
    : texts {{Ctl::txtStationID, "2"}, {Ctl::txtFunID, "3"}, {Ctl::txtStartID, "0"},
        {Ctl::txtDataLength, "3"}, {Ctl::txtTimerSet, "1000"}, {Ctl::txtCommand, ""},
        {Ctl::txtState, ""}, {Ctl::txtValue0, "0"}, {Ctl::txtValue1, "0"}, {Ctl::txtValue2, "0"},
        {Ctl::txtValue3, "0"}, {Ctl::txtsetValue0, "1000"}, {Ctl::txtsetValue1, "1000"},
        {Ctl::txtsetValue2, "1000"}, {Ctl::txtSetID0, "1"}, {Ctl::txtSetID1, "1"},
        {Ctl::lblCounter, "0"}, {Ctl::lblErrCounter, "0"}}
    , lamps {Lamp::imgConnected, Lamp::ImgYellow, Lamp::imgNotConnected}
    , combo2Items {"4800", "9600", "14400", "19200"}
{
    for (int i = 1; i <= 16; ++i)
        combo1Items.push_back("COM" + std::to_string(i));
}

void FakeView::raise(Lamp lamp)
{
    // The lamp must already be in the list, as erase() needs a valid position. Raising the last of
    // A, B, C gives C, A, B.
    lamps.erase(std::find(lamps.begin(), lamps.end(), lamp));
    lamps.insert(lamps.begin(), lamp);
}

void FakeView::messageBox(const std::string &text, const std::string &title, MessageIcon icon)
{
    messages.push_back({text, title, icon});
    if (onMessageBox)
        onMessageBox(messages.back());
}

void FakeView::setListIndex(List list, int index)
{
    (list == List::Combo1 ? combo1 : combo2) = index;
}

int FakeView::listCount(List list) const
{
    return static_cast<int>((list == List::Combo1 ? combo1Items : combo2Items).size());
}

std::string FakeView::listText(List list, int index) const
{
    const auto &items = list == List::Combo1 ? combo1Items : combo2Items;
    // An index of -1, the initial selection, gives an empty text like any other index outside the
    // list.
    return index >= 0 && index < static_cast<int>(items.size()) ? items[index] : std::string();
}

std::optional<TextColor> FakeView::color(Ctl control) const
{
    const auto it = colors.find(control);
    if (it == colors.end())
        return std::nullopt;
    return it->second;
}

} // namespace sensortool
