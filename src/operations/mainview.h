// What the sensor operations read and write of the window: entry texts,
// captions, colours, the lamp stack, message boxes, the polling timer and the
// two lists. The real window implements it with widgets; tests record it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sensortool {

enum class Ctl {
    txtStationID,
    txtFunID,
    txtStartID,
    txtDataLength,
    txtTimerSet,
    txtCommand,
    txtState,
    txtValue0,
    txtValue1,
    txtValue2,
    txtValue3,
    txtsetValue0,
    txtsetValue1,
    txtsetValue2,
    txtSetID0,
    txtSetID1,
    lblCounter,
    lblErrCounter,
};

// The indexed boxes. An index that names no control gives none; callers skip
// the step, as a control index past the array is skipped everywhere.
// The value box of slot 0..3.
std::optional<Ctl> txtValue(std::int64_t k);
// The calibration value box of row 0..2.
std::optional<Ctl> txtsetValue(std::int64_t row);
// The address boxes 0 (old address) and 1 (new address).
std::optional<Ctl> txtSetID(std::int64_t index);

enum class Lamp { imgConnected, ImgYellow, imgNotConnected };
enum class TextColor { Red, Black };
enum class List { Combo1, Combo2 };
enum class MessageIcon { None, Warning };

class MainView
{
public:
    virtual ~MainView() = default;

    virtual std::string text(Ctl control) const = 0;
    virtual void setText(Ctl control, const std::string &text) = 0;
    virtual void setTextColor(Ctl control, TextColor color) = 0;
    // Brings the lamp to the front of the link indicator.
    virtual void raise(Lamp lamp) = 0;
    // Modal; returns once the operator pressed OK. An empty title means none of its own.
    virtual void messageBox(const std::string &text, const std::string &title = {},
        MessageIcon icon = MessageIcon::None)
        = 0;
    // An interval of 0 never ticks, enabled or not.
    virtual void setTimerInterval(int milliseconds) = 0;
    virtual void setTimerEnabled(bool enabled) = 0;
    // -1 when nothing is selected. Selecting does not run the list's Click handler.
    virtual int listIndex(List list) const = 0;
    virtual void setListIndex(List list, int index) = 0;
    virtual int listCount(List list) const = 0;
    virtual std::string listText(List list, int index) const = 0;
    // Makes the measurement panel visible.
    virtual void showPanel() = 0;
};

} // namespace sensortool
