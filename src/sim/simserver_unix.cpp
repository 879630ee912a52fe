#include "simserver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace sensortool {

namespace {

std::atomic<bool> g_stop {false};

bool toInt(const std::string &text, int &value)
{
    int base = 10;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    return !digits.empty() && result.ec == std::errc()
        && result.ptr == digits.data() + digits.size();
}

speed_t speedOf(int baud)
{
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B0;
    }
}

bool makeRaw(int fd, int baud)
{
    termios tio {};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    if (const speed_t speed = speedOf(baud); speed != B0) {
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
    }
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

void writeAll(int fd, const Bytes &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        } else {
            pollfd p {fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
}

} // namespace

bool parseSimArguments(
    const std::vector<std::string> &args, SimOptions &options, std::string &error)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        const auto value = [&](std::string &out) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string text;
        int number = 0;
        if (arg == "--com") {
            if (!value(text) || !toInt(text, number) || number < 1 || number > 255)
                return error = error.empty() ? "--com takes a port number 1-255" : error, false;
            options.com = number;
        } else if (arg == "--device") {
            if (!value(options.device))
                return false;
        } else if (arg == "--baud") {
            if (!value(text) || !toInt(text, number) || number < 50)
                return error = error.empty() ? "--baud takes a rate in bit/s" : error, false;
            options.baud = number;
        } else if (arg == "--station") {
            // One address, or several separated by commas: a sensor at each.
            if (!value(text))
                return error = "--station takes addresses 1-247, such as 1,2,5", false;
            options.stations.clear();
            std::size_t from = 0;
            for (;;) {
                const std::size_t comma = text.find(',', from);
                if (!toInt(text.substr(from, comma - from), number) || number < 1 || number > 247
                    || std::count(options.stations.begin(), options.stations.end(), number))
                    return error = "--station takes distinct addresses 1-247, such as 1,2,5", false;
                options.stations.push_back(static_cast<std::uint8_t>(number));
                if (comma == std::string::npos)
                    break;
                from = comma + 1;
            }
        } else if (arg == "--register") {
            // ADDR=VALUE for every sensor, S:ADDR=VALUE for the one at station S.
            if (!value(text))
                return false;
            const std::size_t colon = text.find(':');
            const std::size_t eq = text.find('=');
            int station = 0;
            int address = 0;
            int reg = 0;
            const std::size_t addressAt = colon == std::string::npos ? 0 : colon + 1;
            if (eq == std::string::npos || (colon != std::string::npos && colon > eq)
                || (colon != std::string::npos
                    && (!toInt(text.substr(0, colon), station) || station < 1 || station > 247))
                || !toInt(text.substr(addressAt, eq - addressAt), address)
                || !toInt(text.substr(eq + 1), reg) || address < 0
                || address >= SensorModel::kRegisterCount || reg < -32768 || reg > 65535)
                return error = "--register takes [S:]ADDR=VALUE, ADDR 0-31", false;
            options.registers.push_back({station, address, reg});
        } else if (arg == "--drift") {
            options.drift = true;
        } else if (arg == "--fault") {
            if (!value(text))
                return false;
            const auto fault = parseFault(text);
            if (!fault)
                return error = "--fault takes drop, split, corrupt, junk or exception[:EVERY]",
                       false;
            options.faults.push_back(*fault);
        } else if (arg == "--stamp") {
            options.stamp = true;
        } else if (arg == "--log") {
            if (!value(options.log))
                return false;
        } else {
            error = "unknown argument " + arg;
            return false;
        }
    }
    return true;
}

SimServer::SimServer(SimOptions options, std::filesystem::path programDir)
    : m_options(std::move(options))
    , m_programDir(std::move(programDir))
    , m_bus(m_options.stations)
{
    for (const auto &[station, address, value] : m_options.registers) {
        for (SensorModel &sensor : m_bus.sensors()) {
            if (station == 0 || sensor.station() == station)
                sensor.setRegister(address, static_cast<std::uint16_t>(value));
        }
    }
}

SimServer::~SimServer()
{
    std::error_code ec;
    if (!m_link.empty())
        std::filesystem::remove(m_link, ec);
    if (m_slaveFd >= 0)
        ::close(m_slaveFd);
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_log && m_log != stdout)
        std::fclose(m_log);
}

void SimServer::requestStop()
{
    g_stop = true;
}

std::string SimServer::start(std::string &error)
{
    std::string path;
    if (!m_options.device.empty()) {
        m_fd = ::open(m_options.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0 || !makeRaw(m_fd, m_options.baud ? m_options.baud : 9600)) {
            error = "cannot open " + m_options.device;
            return {};
        }
        path = m_options.device;
    } else {
        m_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0 || ::grantpt(m_fd) != 0 || ::unlockpt(m_fd) != 0) {
            error = "cannot open a pseudo-terminal";
            return {};
        }
        path = ::ptsname(m_fd);
        // Holding the far end open keeps the line up while clients come and
        // go, and a raw line discipline keeps it from echoing requests.
        m_slaveFd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (m_slaveFd < 0 || !makeRaw(m_slaveFd, 19200)) {
            error = "cannot configure " + path;
            return {};
        }
    }
    if (m_options.log.empty()) {
        m_log = stdout;
    } else if (!(m_log = std::fopen(m_options.log.c_str(), "a"))) {
        error = "cannot open log " + m_options.log;
        return {};
    }
    if (m_options.com > 0) {
        std::error_code ec;
        const auto dir = m_programDir / "dosdevices";
        std::filesystem::create_directories(dir, ec);
        m_link = dir / ("com" + std::to_string(m_options.com));
        std::filesystem::remove(m_link, ec);
        std::filesystem::create_symlink(path, m_link, ec);
        if (ec) {
            error = "cannot publish " + m_link.string() + ": " + ec.message();
            m_link.clear();
            return {};
        }
    }
    return path;
}

void SimServer::logFrame(const char *direction, const Bytes &bytes, long long stampNs)
{
    std::string line = direction;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        line += ' ';
        line += HexByte(bytes[i]);
    }
    if (stampNs >= 0)
        line += " @" + std::to_string(stampNs);
    line += '\n';
    std::fputs(line.c_str(), m_log);
    std::fflush(m_log);
}

void SimServer::pace(double characters)
{
    if (m_options.baud <= 0)
        return;
    const double seconds = characters * 10.0 / m_options.baud;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void SimServer::sendReply(const Bytes &reply)
{
    ++m_replies;
    const std::vector<Piece> pieces = applyFaults(m_options.faults, m_replies, reply);
    Bytes sent;
    std::size_t total = 0;
    for (const Piece &piece : pieces)
        total += piece.bytes.size();
    // The request's 8 characters, a 3.5-character silence, then the reply.
    pace(8 + 3.5 + static_cast<double>(total));
    for (const Piece &piece : pieces) {
        if (piece.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(piece.delayMs));
        writeAll(m_fd, piece.bytes);
        sent.insert(sent.end(), piece.bytes.begin(), piece.bytes.end());
    }
    const long long stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                .count();
    if (!sent.empty())
        logFrame("TX", sent, m_options.stamp ? stamp : -1);
    pace(3.5);
}

void SimServer::run()
{
    std::mt19937 random(12345);
    auto nextDrift = std::chrono::steady_clock::now();
    std::uint8_t buffer[512];
    while (!g_stop) {
        pollfd p {m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (m_options.drift && std::chrono::steady_clock::now() >= nextDrift) {
            for (SensorModel &sensor : m_bus.sensors())
                sensor.drift(random);
            nextDrift = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        }
        if (ready <= 0 || !(p.revents & POLLIN)) {
            if (ready > 0 && (p.revents & (POLLHUP | POLLERR)) && m_slaveFd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        for (const auto &exchange : m_bus.take(Bytes(buffer, buffer + n))) {
            logFrame("RX", Bytes(exchange.request.begin(), exchange.request.end()));
            if (exchange.reply)
                sendReply(*exchange.reply);
        }
    }
}

} // namespace sensortool
