#include "serialqt/serialcommport.h"

#include "serial/comresolve.h"
#include "serial/portchoice.h"
#include "serial/precisesleep.h"
#include "serialqt/linestate.h"

#include <QMetaObject>

#include <algorithm>

namespace sensortool {

SerialCommPort::SerialCommPort(std::filesystem::path programDir, QObject *parent)
    : QObject(parent)
    , m_programDir(std::move(programDir))
    , m_recovery(reopenAfterError())
{
    m_clock.start();
    connect(&m_serial, &QSerialPort::readyRead, this, [this] { onReadyRead(); });
    connect(&m_serial, &QSerialPort::errorOccurred, this, &SerialCommPort::handleError);
}

SerialCommPort::~SerialCommPort()
{
    m_serial.disconnect(this);
    if (m_serial.isOpen())
        m_serial.close();
}

bool SerialCommPort::fail(const std::string &message)
{
    m_errorString = message;
    return false;
}

std::string SerialCommPort::deviceFor(std::int16_t number) const
{
    return resolveComPort(number, m_programDir);
}

std::int32_t SerialCommPort::openBaudRate() const
{
    return m_serial.isOpen() ? m_serial.baudRate() : 0;
}

bool SerialCommPort::setCommPort(std::int16_t number)
{
    if (m_serial.isOpen())
        return fail("port already open");
    if (number < 1)
        return fail("invalid port number");
    m_commPort = number;
    return true;
}

bool SerialCommPort::applySettings(std::int32_t rate)
{
    const QSerialPort::Parity parity = m_framing.parity == Framing::Parity::Even
        ? QSerialPort::EvenParity
        : m_framing.parity == Framing::Parity::Odd ? QSerialPort::OddParity
                                                   : QSerialPort::NoParity;
    return m_serial.setBaudRate(rate) && m_serial.setDataBits(QSerialPort::Data8)
        && m_serial.setParity(parity)
        && m_serial.setStopBits(
            m_framing.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop)
        && m_serial.setFlowControl(QSerialPort::NoFlowControl);
}

bool SerialCommPort::setSettings(const std::string &settings)
{
    const auto rate = baudRateOfSettings(settings);
    if (!rate)
        return fail("invalid settings");
    if (m_serial.isOpen() && !applySettings(*rate))
        return fail(m_serial.errorString().toStdString());
    m_settings = settings;
    return true;
}

bool SerialCommPort::openDevice()
{
    const bool parity = m_framing.parity != Framing::Parity::None;
    if (parity && !carriesParity(m_path))
        return fail(m_path + " is a pseudo-terminal, which carries no parity bit");
    if (!m_serial.open(QIODevice::ReadWrite))
        return fail(openFailureText(m_serial, m_path));
    if (!lockDevice(m_serial)) {
        m_serial.close();
        return fail("in use by another program");
    }
    if (!applySettings(baudRateOfSettings(m_settings).value_or(kDefaultRate))
        || (parity && !checkParityOnInput(m_serial))) {
        const std::string message = m_serial.errorString().toStdString();
        m_serial.close();
        return fail(message);
    }
    return true;
}

bool SerialCommPort::setPortOpen(bool open)
{
    if (open == m_serial.isOpen())
        return fail(open ? "port already open" : "port not open");
    m_buffer.clear();
    if (!open) {
        m_serial.close();
        return true;
    }
    m_path = m_device.empty() ? deviceFor(m_commPort) : m_device;
    m_serial.setPortName(QString::fromStdString(m_path));
    if (!openDevice())
        return false;
    m_lost = false;
    m_recovery.reset();
    // A port just opened forgets what the device held from before: nothing
    // of it answers a request of this holder's. (A reopen after an error
    // keeps its input; see reopen().)
    discardInput(m_serial);
    m_serial.clear(QSerialPort::Output);
    // The counts from here on are this holder's.
    m_errorsAtOpen = readErrorCounts(m_serial);
    return true;
}

std::optional<LineErrors> SerialCommPort::errorCounts() const
{
    const auto now = readErrorCounts(m_serial);
    if (!now || !m_errorsAtOpen)
        return std::nullopt;
    return *now - *m_errorsAtOpen;
}

bool SerialCommPort::setInputMode(int mode)
{
    if (mode != 0 && mode != 1)
        return fail("invalid input mode");
    return true;
}

bool SerialCommPort::setInputLen(int length)
{
    if (length < 0)
        return fail("invalid input length");
    return true;
}

bool SerialCommPort::setInBufferCount(int count)
{
    if (count != 0)
        return fail("the input buffer can only be emptied");
    // Asked for: the window empties the input before each request, as the
    // sensor's protocol has it; sensorctl's client never asks.
    m_buffer.clear();
    if (m_serial.isOpen())
        discardInput(m_serial);
    return true;
}

int SerialCommPort::inBufferCount() const
{
    return static_cast<int>(m_buffer.size() + m_serial.bytesAvailable());
}

bool SerialCommPort::setOutBufferCount(int count)
{
    if (count != 0)
        return fail("the output buffer can only be emptied");
    if (m_serial.isOpen())
        m_serial.clear(QSerialPort::Output);
    return true;
}

bool SerialCommPort::setSThreshold(int count)
{
    if (count < 0)
        return fail("invalid send threshold");
    return true;
}

bool SerialCommPort::setRThreshold(std::int16_t count)
{
    if (count < 0)
        return fail("invalid receive threshold");
    m_rThreshold = count;
    return true;
}

double SerialCommPort::characterMicros() const
{
    return m_framing.bitsPerCharacter() * 1e6 / std::max<qint32>(1, m_serial.baudRate());
}

void SerialCommPort::keepSilenceBeforeFrame()
{
    using namespace std::chrono;
    // Bytes the port has read but no one has taken yet came just now.
    if (m_serial.bytesAvailable() > 0)
        m_lineBusyUntil = steady_clock::now();
    sleepUntil(m_lineBusyUntil
        + microseconds(rtuSilenceMicros(m_serial.baudRate(), m_framing.bitsPerCharacter())));
}

bool SerialCommPort::output(const std::vector<std::uint8_t> &bytes)
{
    if (!m_serial.isOpen())
        return fail("port not open");
    keepSilenceBeforeFrame();
    const auto size = static_cast<qint64>(bytes.size());
    if (m_serial.write(reinterpret_cast<const char *>(bytes.data()), size) != size)
        return fail(m_serial.errorString().toStdString());
    m_recovery.wrote();
    // Hand the request to the driver now rather than at the next turn of the
    // event loop; flush() never blocks.
    m_serial.flush();
    m_lineBusyUntil = std::chrono::steady_clock::now()
        + std::chrono::microseconds(std::int64_t(characterMicros() * double(size)));
    return true;
}

std::optional<std::vector<std::uint8_t>> SerialCommPort::input()
{
    if (!m_serial.isOpen()) {
        fail("port not open");
        return std::nullopt;
    }
    // Everything is taken, so what arrives here raises no event of its own.
    readArrived();
    std::vector<std::uint8_t> taken;
    taken.swap(m_buffer);
    return taken;
}

void SerialCommPort::readArrived()
{
    if (!m_serial.isOpen())
        return;
    // Exactly what has arrived: readAll() sizes its buffer for a bulk transfer
    // (tens of kB, allocated and released at every reply).
    const QByteArray data = m_serial.read(m_serial.bytesAvailable());
    if (!data.isEmpty()) {
        m_recovery.received();
        // Whatever is heard came after the last frame written left the
        // wire (at once, on a line that carries bytes unpaced).
        m_lineBusyUntil = std::chrono::steady_clock::now();
    }
    m_buffer.insert(m_buffer.end(), data.begin(), data.end());
}

void SerialCommPort::onReadyRead()
{
    readArrived();
    if (!m_serial.isOpen() || m_rThreshold <= 0
        || m_buffer.size() < static_cast<std::size_t>(m_rThreshold) || m_receiveQueued)
        return;
    m_receiveQueued = true;
    // readyRead comes from the event loop, never from inside a call made on
    // this port: with no earlier event waiting, the threshold reached is
    // reported at once rather than one more turn of the loop later.
    if (m_pending.empty() && !m_deliveryScheduled)
        deliver(comEvReceive);
    else
        queueEvent(comEvReceive);
}

void SerialCommPort::handleError(QSerialPort::SerialPortError error)
{
    if (!m_serial.isOpen() || m_lost)
        return;
    switch (error) {
    case QSerialPort::ResourceError:
    case QSerialPort::DeviceNotFoundError:
    case QSerialPort::PermissionError:
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
    case QSerialPort::UnknownError:
        break;
    default:
        return;
    }
    // Read before the error state is cleared, which would leave "No error".
    const std::string text = m_serial.errorString().toStdString();
    if (lineIsGone(m_serial, error)) {
        lose(text);
        return;
    }
    ++m_transientErrors;
    m_serial.clearError();
    switch (m_recovery.error(m_clock.elapsed(), text)) {
    case PortRecovery::Step::Ignore:
        return;
    case PortRecovery::Step::Reopen:
        QMetaObject::invokeMethod(this, &SerialCommPort::reopen, Qt::QueuedConnection);
        return;
    case PortRecovery::Step::Lost:
        lose(text);
        return;
    }
}

// Qt keeps a vanished device open and reports the error again on every
// notification; it is closed once, from the event loop, outside QSerialPort's
// own notification handler.
void SerialCommPort::lose(const std::string &error)
{
    m_lost = true;
    m_errorString = error;
    QMetaObject::invokeMethod(this, &SerialCommPort::closeLostDevice, Qt::QueuedConnection);
}

// Closes and opens the same device at the same settings, outside
// QSerialPort's own notification handler; a request in flight is reported
// lost (the close may have cancelled its write), and a device that will not
// open again is lost.
void SerialCommPort::reopen()
{
    if (!m_serial.isOpen() || m_lost)
        return;
    const bool requestLost = m_recovery.closing(!m_buffer.empty() || m_serial.bytesAvailable() > 0);
    // What the line delivered before the close is kept for the reader: the
    // close would forget it.
    keepUnread();
    m_serial.close();
    const bool opened = openDevice();
    if (m_recovery.reopened(opened, m_errorString) == PortRecovery::Step::Lost) {
        m_lost = true;
        m_errorString = m_recovery.errorText();
        dropInput();
        queueEvent(comEventDeviceLost);
        return;
    }
    if (requestLost)
        queueEvent(comEventRequestLost);
}

void SerialCommPort::closeLostDevice()
{
    if (!m_lost || !m_serial.isOpen())
        return;
    keepUnread();
    m_serial.close();
    dropInput();
    queueEvent(comEventDeviceLost);
}

void SerialCommPort::keepUnread()
{
    const QByteArray data = m_serial.read(m_serial.bytesAvailable());
    m_buffer.insert(m_buffer.end(), data.begin(), data.end());
}

void SerialCommPort::dropInput()
{
    if (!m_buffer.empty() && m_onDropped)
        m_onDropped(m_buffer);
    m_buffer.clear();
}

void SerialCommPort::queueEvent(std::int16_t code)
{
    m_pending.push_back(code);
    if (!m_deliveryScheduled) {
        m_deliveryScheduled = true;
        QMetaObject::invokeMethod(this, &SerialCommPort::deliverNext, Qt::QueuedConnection);
    }
}

void SerialCommPort::deliverNext()
{
    m_deliveryScheduled = false;
    if (m_pending.empty())
        return;
    const std::int16_t code = m_pending.front();
    m_pending.pop_front();
    if (!m_pending.empty()) {
        m_deliveryScheduled = true;
        QMetaObject::invokeMethod(this, &SerialCommPort::deliverNext, Qt::QueuedConnection);
    }
    deliver(code);
}

void SerialCommPort::deliver(std::int16_t code)
{
    if (code == comEvReceive) {
        m_receiveQueued = false;
        // Re-armed (buffer emptied) since the bytes arrived: nothing to report.
        if (m_rThreshold == 0 || m_buffer.size() < static_cast<std::size_t>(m_rThreshold))
            return;
    }
    m_commEvent = code;
    notify();
}

std::string SerialCommPort::setRs485(
    const Rs485Settings &settings, std::vector<std::string> &ignored)
{
    const std::unique_ptr<Rs485Io> io = rs485Io(m_serial);
    if (!io)
        return "this system has no RS-485 mode of its own (an adapter switches direction by "
               "itself): leave --rs485 out";
    return applyRs485(*io, settings, m_path, !isPacedLine(m_path), ignored);
}

} // namespace sensortool
