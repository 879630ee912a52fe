/*
 * Lists the machine's serial ports and prints one line or one JSON object for each. The command
 * asks the World for the entries when it runs, then passes them one by one to a formatter that
 * turns an entry into text. A separate function works on the list itself: it adds COMn names from
 * links to the entries, and both formatters show those names. An empty string or a negative USB id
 * in an entry means unknown.
 */
#include "commands/command.h"
#include "commands/options.h"

#include "serial/portchoice.h"
#include "sinks/json/jsontext.h"

#include <algorithm>

namespace sensortool {

using namespace opt;

namespace {

// Fills the text from the right, one nibble at a time, so short values keep their leading zeros:
// 0x403 gives "0403". Bits above the low 16 are dropped.
std::string hex4(int value)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i, value >>= 4)
        text[std::size_t(i)] = digits[value & 0xF];
    return text;
}

// One line a port: its name, the stable name to use for long runs, and what
// the system knows of the device.
std::string portLine(const SerialPortEntry &p)
{
    // First what --port takes: COMn on Windows, the device path elsewhere,
    // and beside it the COMn names its links give it.
    std::string line = comNumberOf(p.name) || p.device.empty() ? p.name : p.device;
    for (const std::string &name : p.comNames)
        line += "  " + name;
    for (const std::string &part : {p.stableName, p.description, p.manufacturer}) {
        if (!part.empty())
            line += "  " + part;
    }
    // Both ids are needed here, while the JSON form gives each one by itself.
    if (p.vendorId >= 0 && p.productId >= 0)
        line += "  USB " + hex4(p.vendorId) + ":" + hex4(p.productId);
    if (!p.serialNumber.empty())
        line += "  serial " + p.serialNumber;
    return line;
}

std::string portJson(const SerialPortEntry &p)
{
    // Unknown text becomes a bare null, so a reader can tell it from a real string.
    const auto text = [](const std::string &t) { return t.empty() ? "null" : jsonString(t); };
    std::string names;
    for (const std::string &name : p.comNames)
        names += (names.empty() ? "" : ",") + jsonString(name);
    return jsonObject({{"com_names", "[" + names + "]"}, {"description", text(p.description)},
        {"device", text(p.device)}, {"manufacturer", text(p.manufacturer)}, {"name", text(p.name)},
        {"product_id", p.productId >= 0 ? std::to_string(p.productId) : "null"},
        {"serial_number", text(p.serialNumber)}, {"stable_name", text(p.stableName)},
        {"vendor_id", p.vendorId >= 0 ? std::to_string(p.vendorId) : "null"}});
}

} // namespace

// Matches links to ports by the exact device path. A link to an unlisted device adds an entry for
// it, and a second link to that device then finds the new entry.
void attachComLinks(
    std::vector<SerialPortEntry> &ports, const std::vector<std::pair<int, std::string>> &links)
{
    for (const auto &[number, device] : links) {
        const std::string name = "COM" + std::to_string(number);
        auto port = std::find_if(ports.begin(), ports.end(),
            [&device = device](const SerialPortEntry &p) { return p.device == device; });
        if (port == ports.end()) {
            SerialPortEntry linked;
            // "/dev/ttyS4" gives "ttyS4"; with no slash, npos + 1 wraps to 0 and the whole path is
            // the name.
            linked.name = device.substr(device.find_last_of('/') + 1);
            linked.device = device;
            ports.push_back(linked);
            // push_back may move the entries, so the iterator is taken anew.
            port = ports.end() - 1;
        }
        port->comNames.push_back(name);
    }
}

Command portsEntry()
{
    // Shared because the flag is written and read after this function has returned; the copy in
    // run keeps it alive.
    auto json = std::make_shared<bool>(false);
    Command c;
    c.name = "ports";
    c.synopsis = "[--json]";
    c.summary = "the serial ports of this machine, and what the system knows of each";
    c.details = "Lists the serial ports of this machine: the device (on Linux with the COMn "
                "names its dosdevices links give it), on Linux the stable "
                "/dev/serial/by-id/ name (use it with --port for long runs: ttyUSB numbers "
                "change when an adapter is plugged in again), the description (on Windows the "
                "name Device Manager shows), the maker, the USB vendor and product, and the "
                "serial number.";
    c.options = {flag("json", 0, "One JSON object a port.", *json)};
    c.run = [json](World &world) {
        const std::vector<SerialPortEntry> ports = world.serialPorts();
        // Finding no port is not a failure: the message goes to standard error and the status
        // stays kDone.
        if (ports.empty())
            world.console().err("ports: no serial port found");
        for (const SerialPortEntry &p : ports) {
            if (!world.console().out(*json ? portJson(p) : portLine(p)))
                return int(kFileFailed);
        }
        return int(kDone);
    };
    c.statuses = {kDone, kBadArguments, kFileFailed};
    return c;
}

} // namespace sensortool
