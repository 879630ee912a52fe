#include "serial/portchoice.h"

#include <cctype>

namespace sensortool {

std::optional<std::int16_t> comNumberOf(const std::string &name)
{
    if (name.size() < 4 || name.size() > 6)
        return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i])
            return std::nullopt;
    }
    int number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return std::nullopt;
        number = number * 10 + (name[i] - '0');
    }
    if (number < 1 || number > 255)
        return std::nullopt;
    return static_cast<std::int16_t>(number);
}

namespace {

constexpr const char *kTcpScheme = "tcp://";
constexpr const char *kRtuScheme = "rtuovertcp://";

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::string NetworkLine::text() const
{
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(kind == Kind::ModbusTcp ? kTcpScheme : kRtuScheme) + (v6 ? "[" : "") + host
        + (v6 ? "]" : "") + ":" + std::to_string(port);
}

bool isNetworkName(const std::string &port)
{
    return startsWith(port, kTcpScheme) || startsWith(port, kRtuScheme);
}

bool hasScheme(const std::string &port)
{
    const auto at = port.find("://");
    if (at == std::string::npos || at == 0)
        return false;
    for (std::size_t i = 0; i < at; ++i) {
        const unsigned char c = static_cast<unsigned char>(port[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

std::string knownSchemes()
{
    return std::string(kTcpScheme) + " (Modbus TCP) and " + kRtuScheme + " (RTU over TCP)";
}

std::optional<NetworkLine> networkLineOf(const std::string &port, std::string &error)
{
    NetworkLine line;
    std::string rest;
    if (startsWith(port, kTcpScheme)) {
        rest = port.substr(std::string(kTcpScheme).size());
    } else if (startsWith(port, kRtuScheme)) {
        line.kind = NetworkLine::Kind::RtuOverTcp;
        rest = port.substr(std::string(kRtuScheme).size());
    } else {
        error = "not a network address: " + port;
        return std::nullopt;
    }
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            error = "an IPv6 address needs its closing ']': " + port;
            return std::nullopt;
        }
        line.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                error = "expected ':PORT' after the address: " + port;
                return std::nullopt;
            }
            portText = after.substr(1);
            if (portText.empty()) {
                error = "no port number after ':': " + port;
                return std::nullopt;
            }
        }
    } else {
        const auto colon = rest.find(':');
        line.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) {
                error = "no port number after ':': " + port;
                return std::nullopt;
            }
        }
    }
    if (line.host.empty() || line.host.find_first_of("/?#@ ") != std::string::npos) {
        error = "no host in " + port + " (tcp://HOST[:PORT], rtuovertcp://HOST:PORT)";
        return std::nullopt;
    }
    if (portText.empty()) {
        if (line.kind == NetworkLine::Kind::RtuOverTcp) {
            error = "rtuovertcp:// needs the device server's port: rtuovertcp://HOST:PORT";
            return std::nullopt;
        }
        line.port = kModbusTcpPort;
        return line;
    }
    long number = 0;
    for (const char c : portText) {
        if (!std::isdigit(static_cast<unsigned char>(c)) || number > 65535) {
            error = "not a port number (1-65535): " + portText;
            return std::nullopt;
        }
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 65535) {
        error = "not a port number (1-65535): " + portText;
        return std::nullopt;
    }
    line.port = static_cast<std::uint16_t>(number);
    return line;
}

std::optional<PortChoice> choosePort(
    const std::string &port, std::int32_t rate, const CommSettings &stored)
{
    PortChoice choice;
    choice.rate = rate > 0 ? rate : rateOrDefault(stored.commRate);
    if (port.empty()) {
        if (stored.commNum <= 0)
            return std::nullopt;
        choice.com = stored.commNum;
    } else if (const auto com = comNumberOf(port)) {
        choice.com = *com;
    } else {
        choice.device = port;
    }
    return choice;
}

} // namespace sensortool
