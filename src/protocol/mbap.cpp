/*
 * Converts between RTU frames and Modbus TCP ADUs, and cuts incoming byte streams into whole ADUs
 * for a client and for a server. On the client side wrap advances the transaction id that take
 * compares each reply with, so a reply must be fed in before the next request is wrapped or it
 * counts as stale. Both take methods keep unfinished bytes in m_pending between calls, so an ADU
 * may arrive in any number of pieces.
 */
#include "protocol/mbap.h"

namespace sensortool {

namespace {

// High-order byte first; the caller must have checked that at + 1 lies inside b.
std::uint16_t word(const Bytes &b, std::size_t at)
{
    return std::uint16_t(b[at] << 8 | b[at + 1]);
}

} // namespace

Bytes MbapFramer::wrap(const Bytes &rtuFrame)
{
    ++m_transaction;
    // The last two bytes are taken to be the CRC. An 8-byte request gives 6, hence a 12-byte ADU;
    // a frame under two bytes gives 0 instead of wrapping round.
    const std::size_t unitAndPdu = rtuFrame.size() >= 2 ? rtuFrame.size() - 2 : 0;
    Bytes adu {std::uint8_t(m_transaction >> 8), std::uint8_t(m_transaction), 0, 0,
        std::uint8_t(unitAndPdu >> 8), std::uint8_t(unitAndPdu)};
    adu.insert(adu.end(), rtuFrame.begin(), rtuFrame.begin() + std::ptrdiff_t(unitAndPdu));
    return adu;
}

void MbapFramer::feed(const Bytes &bytes, Bytes &frames, std::vector<Bytes> *stale)
{
    for (MbapFrame &f : take(bytes)) {
        if (!f.stale)
            frames.insert(frames.end(), f.rtu.begin(), f.rtu.end());
        else if (stale)
            stale->push_back(std::move(f.adu));
    }
}

std::vector<MbapFrame> MbapFramer::take(const Bytes &bytes)
{
    std::vector<MbapFrame> frames;
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    // Transaction 2 bytes, protocol 2, length 2 (of what follows: the unit id and the PDU).
    while (m_pending.size() >= 6) {
        const std::uint16_t length = word(m_pending, 4);
        if (word(m_pending, 2) != 0 || length < 2 || length > 254) {
            frames.push_back({m_pending, {}, false});
            m_pending.clear();
            break;
        }
        const std::size_t whole = 6 + std::size_t(length);
        if (m_pending.size() < whole)
            break;
        MbapFrame f;
        f.adu.assign(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(whole));
        // Dropping the six header bytes leaves unit id and PDU, and the computed CRC lets
        // readReply check the result like a serial reply.
        f.rtu = withCrc(Bytes(f.adu.begin() + 6, f.adu.end()));
        f.transaction = word(m_pending, 0);
        f.stale = f.transaction != m_transaction;
        if (f.stale)
            ++m_stale;
        frames.push_back(std::move(f));
        m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(whole));
    }
    return frames;
}

void MbapFramer::reset()
{
    m_pending.clear();
}

bool MbapRequestSplitter::take(const Bytes &bytes, std::vector<MbapRequest> &requests)
{
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    while (m_pending.size() >= 6) {
        const std::uint16_t length = word(m_pending, 4);
        // The bad header stays in m_pending, so later calls return false too; requests split off
        // before it remain in the caller's list.
        if (word(m_pending, 2) != 0 || length < 2 || length > 254)
            return false;
        const std::size_t whole = 6 + std::size_t(length);
        if (m_pending.size() < whole)
            return true;
        requests.push_back({word(m_pending, 0), m_pending[6],
            Bytes(m_pending.begin() + 7, m_pending.begin() + std::ptrdiff_t(whole))});
        m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(whole));
    }
    return true;
}

Bytes mbapAdu(std::uint16_t transaction, std::uint8_t unit, const Bytes &pdu)
{
    const std::size_t length = pdu.size() + 1;
    Bytes adu {std::uint8_t(transaction >> 8), std::uint8_t(transaction), 0, 0,
        std::uint8_t(length >> 8), std::uint8_t(length), unit};
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    return adu;
}

} // namespace sensortool
