// The port control over QSerialPort: buffers what arrives, raises one receive
// event once the threshold is reached, and closes itself once when the device
// goes away instead of spinning on a dead line.
#pragma once

#include "serial/commport.h"
#include "serial/portrecovery.h"
#include "serial/rs485.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>

namespace sensortool {

class SerialCommPort : public QObject, public CommPort
{
    Q_OBJECT
public:
    explicit SerialCommPort(std::filesystem::path programDir, QObject *parent = nullptr);
    ~SerialCommPort() override;

    bool setCommPort(std::int16_t number) override;
    std::int16_t commPort() const override { return m_commPort; }
    bool setSettings(const std::string &settings) override;
    std::string settings() const override { return m_settings; }
    bool setPortOpen(bool open) override;
    bool portOpen() const override { return m_serial.isOpen(); }
    // Checked, nothing more: this port always reads binary, input() takes every
    // byte and no send events are raised, which is what the operations ask for.
    bool setInputMode(int mode) override;
    bool setInputLen(int length) override;
    bool setInBufferCount(int count) override;
    int inBufferCount() const override;
    bool setOutBufferCount(int count) override;
    bool setSThreshold(int count) override;
    bool setRThreshold(std::int16_t count) override;
    std::int16_t rThreshold() const override { return m_rThreshold; }
    bool output(const std::vector<std::uint8_t> &bytes) override;
    std::optional<std::vector<std::uint8_t>> input() override;
    std::int16_t commEvent() const override { return m_commEvent; }
    std::string errorString() const override { return m_errorString; }
    std::optional<LineErrors> errorCounts() const override;

    // The device path that port number n opens.
    std::string deviceFor(std::int16_t number) const;
    // Opens this device instead of the one the port number names (empty: none).
    void setDevice(std::string device) { m_device = std::move(device); }
    // The framing the line runs at once opened (8N1 unless set; the window
    // never sets it); takes effect at the next open.
    void setFraming(const Framing &framing) { m_framing = framing; }
    // The device path last opened.
    const std::string &path() const { return m_path; }
    // The kernel's RS-485 mode set on the open port and read back: empty,
    // with `ignored` naming what its driver left otherwise, or why not.
    std::string setRs485(const Rs485Settings &settings, std::vector<std::string> &ignored);
    // The rate the open device runs at, 0 when closed.
    std::int32_t openBaudRate() const;
    // Read or write errors that left the line up, so the port stayed open.
    long transientErrors() const { return m_transientErrors; }
    // Times the port was closed and opened again after such an error.
    long reopens() const { return m_recovery.reopens(); }
    // Told of bytes read from the line that can no longer be handed on: the
    // device was lost with them still in the input buffer.
    void setOnDropped(std::function<void(const std::vector<std::uint8_t> &)> dropped)
    {
        m_onDropped = std::move(dropped);
    }

private:
    // Moves what the line has delivered into the input buffer.
    void readArrived();
    // readyRead, from the event loop: the threshold event once it is reached.
    void onReadyRead();
    void handleError(QSerialPort::SerialPortError error);
    void closeLostDevice();
    // The input buffer emptied as the device is lost, what it held told.
    void dropInput();
    // What the device delivered and was not read yet, into the input buffer
    // (before a close, which would forget it).
    void keepUnread();
    // Takes the line for lost, with the error that made it so.
    void lose(const std::string &error);
    void reopen();
    void queueEvent(std::int16_t code);
    void deliverNext();
    void deliver(std::int16_t code);
    bool applySettings(std::int32_t rate);
    // Opens the named device at the stored settings; closed again on failure.
    bool openDevice();
    bool fail(const std::string &message);
    // µs a character takes at the open line's rate and framing.
    double characterMicros() const;
    // Holds a frame back until the line has been silent 3.5 characters since
    // the last byte heard and the last frame written left the wire: a sensor
    // takes a frame begun sooner as the end of the one before, and answers
    // neither.
    void keepSilenceBeforeFrame();

    std::filesystem::path m_programDir;
    QSerialPort m_serial;
    std::vector<std::uint8_t> m_buffer;
    std::deque<std::int16_t> m_pending;
    std::string m_settings = "9600,N,8,1";
    std::string m_device;
    std::string m_path; // the device last opened
    Framing m_framing;
    std::string m_errorString;
    std::optional<LineErrors> m_errorsAtOpen; // the device's counts as it was opened
    std::int16_t m_commPort = 1;
    std::int16_t m_rThreshold = 0;
    std::int16_t m_commEvent = 0;
    long m_transientErrors = 0;
    PortRecovery m_recovery;
    std::function<void(const std::vector<std::uint8_t> &)> m_onDropped;
    QElapsedTimer m_clock;
    // When the line was last busy: the last byte heard, the last frame
    // written off the wire.
    std::chrono::steady_clock::time_point m_lineBusyUntil {};
    bool m_receiveQueued = false;
    bool m_deliveryScheduled = false;
    bool m_lost = false;
};

} // namespace sensortool
