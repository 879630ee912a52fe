// Modbus TCP's framing, the MBAP header, as a translation of RTU frames: a
// request leaves as transaction id, protocol 0, length, unit id and the PDU
// (no CRC); a reply to the transaction last sent comes back as the RTU frame
// it stands for (unit id, PDU, a CRC of its own), so everything that reads
// RTU replies reads it unchanged. A reply carrying another transaction id (a
// late answer to an earlier request) is handed on marked stale, never as the
// reply to the last request.
#pragma once

#include "protocol/requestframe.h"

#include <cstdint>
#include <optional>

namespace sensortool {

// One frame taken from the stream.
struct MbapFrame
{
    Bytes rtu; // the RTU frame it stands for; a stream that is no MBAP, as it came
    Bytes adu; // the ADU as it came; empty for a stream that is no MBAP
    bool stale = false; // it answers another transaction than the last one sent
    std::uint16_t transaction = 0; // the id it came under; 0 for a stream that is no MBAP
};

class MbapFramer
{
public:
    // The ADU for an RTU frame (its CRC left off), under the next transaction id.
    Bytes wrap(const Bytes &rtuFrame);

    // Takes bytes from the stream; the RTU frames of the replies to the last
    // request that are whole by now are appended to `frames`. A stream that
    // does not read as MBAP (a protocol id other than 0, a length outside
    // 2-254) is handed on as it came, so the reader fails it, and the framer
    // starts afresh with the next bytes.
    // Whole ADUs of another transaction go to `stale`, when given.
    void feed(const Bytes &bytes, Bytes &frames, std::vector<Bytes> *stale = nullptr);
    // The same, frame by frame, stale ones included.
    std::vector<MbapFrame> take(const Bytes &bytes);

    // Forgets a part-received ADU (the connection is new).
    void reset();

    std::uint16_t lastTransaction() const { return m_transaction; }
    // Whole ADUs dropped for carrying another transaction id.
    long staleReplies() const { return m_stale; }

private:
    Bytes m_pending;
    std::uint16_t m_transaction = 0;
    long m_stale = 0;
};

// A Modbus TCP server's side: the requests a client sends, each with the
// transaction id and unit its reply goes back under.
struct MbapRequest
{
    std::uint16_t transaction = 0;
    std::uint8_t unit = 0;
    Bytes pdu; // the function code and its data
};

class MbapRequestSplitter
{
public:
    // Takes bytes from a client's stream; the requests whole by now are
    // appended. False once the stream does not read as MBAP (a protocol id
    // other than 0, a length outside 2-254): the connection is no Modbus TCP.
    bool take(const Bytes &bytes, std::vector<MbapRequest> &requests);

private:
    Bytes m_pending;
};

// The ADU of a reply: the request's transaction id and unit, and the PDU.
Bytes mbapAdu(std::uint16_t transaction, std::uint8_t unit, const Bytes &pdu);

} // namespace sensortool
