// Request -> reply over the port seam: send, gather what arrives until a
// whole reply is there or the time is up, read it strictly, and send again on
// a failed try. Waiting is the caller's (an event loop in the program, a pump
// in the tests), so this stays plain C++.
#pragma once

#include "protocol/replyreader.h"
#include "serial/commport.h"

#include <functional>
#include <string>

namespace sensortool {

enum class Outcome {
    Ok,
    Exception, // the sensor answered with an exception
    Timeout, // nothing whole arrived in time on the last try
    Failed, // something whole arrived but failed the checks, on the last try
    PortLost, // the port was closed or went away
};

struct Transaction
{
    Outcome outcome = Outcome::Timeout;
    modbus::Reply reply; // the last try's
    Bytes received; // the last try's bytes
    int tries = 0;
};

class ModbusClient
{
public:
    // Waits until the port has raised an event or `milliseconds` have passed;
    // returns the milliseconds that passed.
    using Wait = std::function<int(int milliseconds)>;
    // Told of every frame sent and every try's bytes, for -v.
    using Trace = std::function<void(
        const RequestFrame &request, const Bytes *received, const modbus::Reply *reply)>;

    ModbusClient(CommPort &port, Wait wait);
    ~ModbusClient();
    ModbusClient(const ModbusClient &) = delete;
    ModbusClient &operator=(const ModbusClient &) = delete;

    void setTimeout(int milliseconds) { m_timeout = milliseconds; }
    void setRetries(int retries) { m_retries = retries; }
    void setTrace(Trace trace) { m_trace = std::move(trace); }

    // Sends the request and waits for its reply, trying 1 + retries times.
    Transaction transact(const RequestFrame &request);
    // Sends a request that no station answers (a broadcast to station 0)
    // once; false when the port is lost or closed.
    bool send(const RequestFrame &request);

private:
    void onEvent();

    CommPort &m_port;
    Wait m_wait;
    Trace m_trace;
    Bytes m_received;
    int m_timeout = 300;
    int m_retries = 1;
    bool m_lost = false;
};

// A transaction's status in one word, as poll's CSV writes it: ok,
// exception NN, timeout, short, crc, station, function, bytecount, echo, lost.
std::string statusWord(const Transaction &t);
// What went wrong, for a message: "no reply after 2 tries", ...
std::string describeFailure(const Transaction &t);

} // namespace sensortool
