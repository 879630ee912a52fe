/*
 * Runs the simulated bus on a file descriptor, either a serial device or a new pseudo-terminal.
 * After construction start() opens, configures and publishes the line, and run() loops until the
 * stop flag is set. In the loop, bytes read go through the bus, schedule() puts each answer into a
 * queue ordered by due time, and writeDue() sends what has come due. With a baud rate set, a
 * half-duplex wire model also follows requests and replies and decides which of them are spoiled.
 */
#include "sim/simserver.h"

#include "customrate.h"

#include "protocol/sensormap.h"
#include "serial/portchoice.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/file.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace sensortool {

namespace {

// Process-wide because a signal handler has no server object at hand; requestStop() just sets it
// and run() looks at it on each pass.
std::atomic<bool> g_stop {false};

// B0 stands for a rate without a constant here. It must not reach cfsetospeed(), where it means
// hang up, so makeRaw() leaves the speed alone in that case.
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

int rateOf(speed_t speed)
{
    for (const int baud : kStandardRates) {
        if (speedOf(baud) == speed)
            return baud;
    }
    return 0;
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

// The descriptor is non-blocking, so a write may take part of the bytes or none; room for the rest
// is awaited in steps of up to 10 ms. On another error the rest is dropped silently.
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

// The last entry that fits wins. With 20 for all and then 2:50, station 2 takes 50 ms and the
// others 20; given the other way round, 20 applies to all.
int SimOptions::latencyOf(int station) const
{
    int ms = 0;
    for (const Latency &l : latencies) {
        if (l.station == 0 || l.station == station)
            ms = l.ms;
    }
    return ms;
}

SimServer::SimServer(SimOptions options, std::filesystem::path programDir)
    : m_options(std::move(options))
    , m_programDir(std::move(programDir))
    , m_bus(m_options.stations)
{
    // Twins come before the registers, so that a register set for a station reaches both sensors
    // there and replaces the twin's offset value.
    for (const SimOptions::Latency &twin : m_options.twins)
        m_bus.addTwin(std::uint8_t(twin.station));
    if (m_options.baud > 0)
        m_wire = std::make_unique<HalfDuplexWire>(m_options.baud, bitsPerCharacter());
    for (const auto &[station, address, value] : m_options.registers) {
        for (SensorModel &sensor : m_bus.sensors()) {
            if (station == 0 || sensor.station() == station) {
                sensor.setRegister(address, static_cast<std::uint16_t>(value));
                sensor.pin(address);
            }
        }
    }
}

SimServer::~SimServer()
{
    std::error_code ec;
    // Only a link that still names this simulator's line is taken away.
    if (!m_link.empty() && std::filesystem::read_symlink(m_link, ec) == m_path)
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

// On failure the descriptors opened so far stay in their members, and the destructor closes them.
std::string SimServer::start(std::string &error)
{
    std::string path;
    if (!m_options.device.empty()) {
        m_fd = ::open(m_options.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0 || !makeRaw(m_fd, m_options.baud ? m_options.baud : 9600)) {
            error = "cannot open " + m_options.device + ": " + std::strerror(errno);
            return {};
        }
        // One device is one line, whatever its name: as the tool's own port does.
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            error = "cannot open " + m_options.device + ": in use by another program";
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
    // Publishing comes last, so a client that finds the link meets a line that is already open and
    // configured.
    if (m_options.com > 0 && !publish(path, error))
        return {};
    m_path = path;
    return path;
}

// A link that names a device still there (another simulator's line, an
// adapter) is left alone: taking it over would cut its user off.
bool SimServer::publish(const std::string &path, std::string &error)
{
    std::error_code ec;
    const auto dir = m_programDir / "dosdevices";
    std::filesystem::create_directories(dir, ec);
    const auto link = dir / ("com" + std::to_string(m_options.com));
    if (std::filesystem::is_symlink(link, ec)) {
        const auto target = std::filesystem::read_symlink(link, ec);
        // exists() follows the link, so one whose target has gone counts as free and is replaced
        // below.
        if (!ec && std::filesystem::exists(link, ec)) {
            error = "COM" + std::to_string(m_options.com) + " is taken: " + link.string()
                + " names " + target.string()
                + ", which is there (another simulator, or an adapter); stop that one or "
                  "choose another --com";
            return false;
        }
    }
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(path, link, ec);
    if (ec) {
        error = "cannot publish " + link.string() + ": " + ec.message();
        return false;
    }
    m_link = link;
    return true;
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

// At 19200 baud with no parity and 1 stop bit a character takes 10 bits, so 8 characters last 80 /
// 19200 s, about 4.17 ms. Unpaced, the duration is zero.
SimServer::Clock::duration SimServer::paced(double characters) const
{
    if (m_options.baud <= 0)
        return {};
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(characters * bitsPerCharacter() / m_options.baud));
}

namespace {

std::int64_t microsOf(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

} // namespace

int SimServer::latencyOf(std::size_t sensor) const
{
    const SensorModel &s = m_bus.sensors().at(sensor);
    // The station alone cannot tell a twin from the sensor it shares it with, hence the place on
    // the bus is asked first.
    if (m_bus.isTwin(sensor)) {
        for (const SimOptions::Latency &twin : m_options.twins) {
            if (twin.station == s.station())
                return twin.ms;
        }
    }
    return m_options.latencyOf(s.station());
}

void SimServer::schedule(const Bytes &reply, Clock::time_point received, int latencyMs)
{
    // Counts replies before the faults are applied, so one that is dropped still advances the
    // number handed to applyFaults().
    ++m_replies;
    const std::vector<Piece> pieces = applyFaults(m_options.faults, m_replies, reply);
    Bytes whole;
    for (const Piece &piece : pieces)
        whole.insert(whole.end(), piece.bytes.begin(), piece.bytes.end());
    if (whole.empty())
        return;
    // The request's 8 characters, the 3.5-character silence the sensor keeps
    // before it answers, its latency, then the reply on the wire.
    const Clock::time_point start
        = received + paced(8 + 3.5) + std::chrono::milliseconds(latencyMs);
    const long onWire = m_wire ? m_wire->reply(whole, microsOf(start)) : 0;
    const auto sent = std::make_shared<Bytes>();
    // The first piece is due when the reply's last character would have left the wire, plus its
    // own delay. Delays add up: with 0 and 40 ms the second piece follows 40 ms after the first.
    // Pieces due at the same time keep their order, since a multimap inserts equal keys behind the
    // earlier ones.
    Clock::time_point last = start + paced(double(whole.size()));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        last += std::chrono::milliseconds(pieces[i].delayMs);
        m_due.emplace(last, Due {pieces[i].bytes, sent, i + 1 == pieces.size(), onWire});
    }
}

void SimServer::writeDue(Clock::time_point now)
{
    if (m_wire)
        m_wire->heard(microsOf(now));
    while (!m_due.empty() && m_due.begin()->first <= now) {
        // Copied, as the entry is erased before its bytes are written. Its onWire is nonzero only
        // if m_wire took the reply, so the wire exists where it is asked below.
        const Due due = m_due.begin()->second;
        m_due.erase(m_due.begin());
        // A reply that met another on the wire, or a request, is noise to the host.
        const bool garbled = due.onWire && m_wire->garbled(due.onWire);
        Bytes bytes = due.bytes;
        if (garbled) {
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = i % 2 ? 0x00 : 0xFF;
        }
        writeAll(m_fd, bytes);
        // Bytes are kept as they were sent, noise included, so the log shows what went out,
        // gathered from all pieces in one line.
        due.reply->insert(due.reply->end(), bytes.begin(), bytes.end());
        if (due.last) {
            const long long stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                Clock::now().time_since_epoch())
                                        .count();
            logFrame(garbled ? "NOISE" : "TX", *due.reply, m_options.stamp ? stamp : -1);
        }
    }
}

// Answers true when in doubt: settings that cannot be read or rates that cannot be compared do not
// silence the sensors.
bool SimServer::lineMatches() const
{
    // A pseudo-terminal keeps its stop bits but carries no parity bit (Linux
    // clears it on a pty); a device served with --device carries both.
    const bool pty = m_slaveFd >= 0;
    termios tio {};
    if (tcgetattr(pty ? m_slaveFd : m_fd, &tio) != 0)
        return true;
    const int stopBits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    const char parity = !(tio.c_cflag & PARENB) ? 'N' : (tio.c_cflag & PARODD) ? 'O' : 'E';
    if (stopBits != m_options.stopBits || (!pty && parity != m_options.parity))
        return false;
    const speed_t own = speedOf(m_options.baud);
    // A device is not compared by rate, and neither is a --baud that speedOf() has no constant
    // for, such as 14400.
    if (!pty || m_options.baud <= 0 || own == B0)
        return true;
    const speed_t line = cfgetospeed(&tio);
    if (line == own)
        return true;
    // A rate set another way (14400 on Linux) is read there; one that
    // cannot be read is not compared.
    if (speedOf(rateOf(line)) == B0) {
        const int custom = customRateOf(m_slaveFd);
        return custom == 0 || custom == m_options.baud;
    }
    return false;
}

void SimServer::run()
{
    std::mt19937 random(12345);
    auto nextDrift = Clock::now();
    std::uint8_t buffer[512];
    while (!g_stop) {
        // A reply is written when its last character would have left the
        // wire, to the microsecond: poll()'s whole milliseconds would hold
        // each one back up to 1 ms, a sixth of a reply at 19200 baud.
        long long timeoutNs = 100000000;
        if (!m_due.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                m_due.begin()->first - Clock::now());
            // An overdue reply gives a negative rest, which becomes 0 so that ppoll() returns at
            // once. The upper limit of 100 ms bounds how long the stop flag and the drift wait on
            // a quiet line.
            timeoutNs = std::clamp<long long>(left.count(), 0, timeoutNs);
        }
        const timespec timeout {time_t(timeoutNs / 1000000000), long(timeoutNs % 1000000000)};
        pollfd p {m_fd, POLLIN, 0};
        const int ready = ::ppoll(&p, 1, &timeout, nullptr);
        // Taken right after the wait and used as the arrival time of whatever is read, so the time
        // spent on handling does not push replies back.
        const auto now = Clock::now();
        if (m_options.drift && now >= nextDrift) {
            for (SensorModel &sensor : m_bus.sensors())
                sensor.drift(random);
            nextDrift = now + std::chrono::milliseconds(500);
        }
        if (ready > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0 && !lineMatches()) {
                // A UART at another rate sees only garbage.
            } else if (n > 0 && m_wire && !m_wire->request(std::size_t(n), microsOf(now))) {
                // A request sent over a reply, or inside the silence after
                // one, reaches no sensor whole.
                if (m_options.echo)
                    writeAll(m_fd, Bytes(buffer, buffer + n));
            } else if (n > 0) {
                if (m_options.echo)
                    writeAll(m_fd, Bytes(buffer, buffer + n));
                // One read may hold several frames, or the end of one begun earlier; all of them
                // count as received at the same moment.
                for (const auto &exchange : m_bus.take(Bytes(buffer, buffer + n))) {
                    logFrame("RX", Bytes(exchange.request.begin(), exchange.request.end()));
                    for (const SensorBus::Answer &answer : exchange.answers)
                        schedule(answer.reply, now, latencyOf(answer.sensor));
                }
            }
        } else if (ready > 0 && (p.revents & (POLLHUP | POLLERR)) && m_slaveFd < 0) {
            // After a hangup ppoll() returns at once each time, and without the pause the loop
            // would spin. A pseudo-terminal does not get here, as its far end is held open.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        writeDue(Clock::now());
    }
}

} // namespace sensortool
