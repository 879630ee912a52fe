/*
 * Orders the registered transports by rank and turns a port argument into a LineAddress.
 * lineAddressOf() matches the argument against the schemes, passes the rest to hostAndPort(), and
 * takes text without a scheme as a device name. An empty scheme marks the serial row, which is
 * what overNetwork() and the pacing in timing() test for. Parse failures come back as nullopt with
 * the reason in error.
 */
#include "line/transports.h"

#include "serial/portchoice.h"

#include <algorithm>
#include <cctype>

namespace sensortool {

// The rows, in rows/ (the list is made from the folder by the build).
const std::vector<const Transport *> &registeredRows();

LineTiming Transport::timing(std::int32_t baud, const Framing &framing, bool paced) const
{
    LineTiming t;
    if (answersByTransaction) {
        // Each frame comes whole under its header: no silence to keep.
        t.framed = true;
        return t;
    }
    t.baud = baud > 0 ? baud : kDefaultRate;
    t.bitsPerCharacter = framing.bitsPerCharacter();
    // A stream over the network carries the bytes in bursts, not at their rate.
    t.paced = paced && scheme.empty();
    return t;
}

const std::vector<const Transport *> &transports()
{
    // Sorted once, on the first call. That call must come after the rows' own static
    // initialisation, or the sort would read ranks not yet set.
    static const std::vector<const Transport *> kAll = [] {
        std::vector<const Transport *> all = registeredRows();
        std::stable_sort(all.begin(), all.end(),
            [](const Transport *a, const Transport *b) { return a->rank < b->rank; });
        return all;
    }();
    return kAll;
}

const Transport &serialTransport()
{
    return *transports().front();
}

std::string LineAddress::text() const
{
    if (!overNetwork())
        return device;
    const bool v6 = host.find(':') != std::string::npos;
    return transport->scheme + (v6 ? "[" : "") + host + (v6 ? "]" : "") + ":"
        + std::to_string(port);
}

bool LineAddress::overNetwork() const
{
    return !row().scheme.empty();
}

const Transport &LineAddress::row() const
{
    return transport ? *transport : serialTransport();
}

bool hasScheme(const std::string &port)
{
    const auto at = port.find("://");
    if (at == std::string::npos || at == 0)
        return false;
    for (std::size_t i = 0; i < at; ++i) {
        // isalnum() is undefined for negative values, which a plain char may hold.
        const unsigned char c = static_cast<unsigned char>(port[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

std::string knownSchemes()
{
    std::vector<std::string> named;
    for (const Transport *t : transports()) {
        if (!t->scheme.empty())
            named.push_back(t->scheme + " (" + t->kind + ")");
    }
    std::string text;
    // Three entries join as "a, b and c", two as "a and b".
    for (std::size_t i = 0; i < named.size(); ++i)
        text += (i == 0 ? "" : i + 1 == named.size() ? " and " : ", ") + named[i];
    return text;
}

std::optional<LineAddress> hostAndPort(
    const std::string &text, std::uint16_t defaultPort, const std::string &form, std::string &error)
{
    LineAddress address;
    std::string portText;
    bool portGiven = false;
    std::size_t after = 0;
    // Brackets keep an IPv6 address's own colons apart from the one before the port.
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) {
            error = "an IPv6 address needs its closing ']': " + text;
            return std::nullopt;
        }
        address.host = text.substr(1, close - 1);
        after = close + 1;
        if (after < text.size() && text[after] != ':') {
            error = "expected ':PORT' after the address: " + text;
            return std::nullopt;
        }
    } else {
        // Without a colon, min() turns npos into the text's length, so the whole text is the host
        // and no port is seen. An unbracketed "::1" leaves the host empty and is refused below.
        after = std::min(text.find(':'), text.size());
        address.host = text.substr(0, after);
    }
    if (after < text.size()) {
        portGiven = true;
        portText = text.substr(after + 1);
    }
    if (address.host.empty() || address.host.find_first_of("/?#@ ") != std::string::npos) {
        error = "no host in " + text + " (" + form + ")";
        return std::nullopt;
    }
    if (!portGiven) {
        // A default port of 0 means the transport requires one to be given.
        if (defaultPort == 0) {
            error = "no port in " + text + ": " + form;
            return std::nullopt;
        }
        address.port = defaultPort;
        return address;
    }
    long number = 0;
    const bool digits
        = !portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos;
    // Stopping once the number passes 65535 keeps a long run of digits from overflowing:
    // 99999999999 ends at 99999 and is refused.
    for (std::size_t i = 0; digits && i < portText.size() && number <= 65535; ++i)
        number = number * 10 + (portText[i] - '0');
    if (!digits || number < 1 || number > 65535) {
        error = portText.empty() ? "no port after ':', which takes 1 to 65535: " + text
                                 : "not a port 1 to 65535: " + portText;
        return std::nullopt;
    }
    address.port = static_cast<std::uint16_t>(number);
    return address;
}

std::optional<LineAddress> lineAddressOf(const std::string &port, std::string &error)
{
    for (const Transport *t : transports()) {
        if (t->scheme.empty() || port.compare(0, t->scheme.size(), t->scheme) != 0)
            continue;
        // A matching scheme settles the transport, so a bad host or port is returned as the
        // failure and never retried as a device name.
        auto address = hostAndPort(port.substr(t->scheme.size()), t->defaultPort, t->form, error);
        if (address)
            address->transport = t;
        return address;
    }
    if (hasScheme(port)) {
        error = "\"" + port.substr(0, port.find("://") + 3)
            + "\" is no scheme sensorctl speaks; it takes " + knownSchemes() + ", in lower case";
        return std::nullopt;
    }
    LineAddress address;
    address.transport = &serialTransport();
    address.device = port;
    return address;
}

} // namespace sensortool
