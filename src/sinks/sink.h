// Where the results of serve's ticks go: the scrapers' metrics
// (prometheus-cpp), an MQTT broker. One interface, each output an
// implementation in a folder of its own beside this file.
#pragma once

#include "exchange/reading.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sensortool {

// One exchange of serve's, as its outputs are given it.
struct TurnResult
{
    std::uint8_t station = 0;
    std::string status; // poll's status word, or "lost" while the line is gone
    // When a reply was read (its flagged quantities have no value).
    const Reading *reading = nullptr;
    double replySeconds = 0; // the answered try's own time
    double unixSeconds = 0; // the time of day
    std::string time; // the same, as poll stamps its rows
    int failedTries = 0; // the tries that got no valid reply
};

// An output of the ticks' results. Each is given every result and knows
// nothing of the others.
class Sink
{
public:
    virtual ~Sink() = default;
    virtual void exchanged(const TurnResult &exchange) = 0;
    // The stations served, before the first exchange: each has its samples
    // (not up, no exchange yet) from the first scrape on.
    virtual void declare(const std::vector<std::uint8_t> &) { }
    // What happened to the output meanwhile, for standard error (a broker
    // lost, and back), taken once.
    virtual std::vector<std::string> takeNotes() { return {}; }
    // Why the output cannot go on (a broker that refuses the login), which
    // ends serve; empty while it can.
    virtual std::string failure() const { return {}; }
};

// Several outputs as one, in the order given.
class Sinks : public Sink
{
public:
    void add(Sink *output) { m_outputs.push_back(output); }
    void exchanged(const TurnResult &exchange) override
    {
        for (Sink *o : m_outputs)
            o->exchanged(exchange);
    }
    void declare(const std::vector<std::uint8_t> &stations) override
    {
        for (Sink *o : m_outputs)
            o->declare(stations);
    }
    std::vector<std::string> takeNotes() override
    {
        std::vector<std::string> notes;
        for (Sink *o : m_outputs) {
            std::vector<std::string> more = o->takeNotes();
            notes.insert(notes.end(), more.begin(), more.end());
        }
        return notes;
    }
    std::string failure() const override
    {
        for (Sink *o : m_outputs) {
            if (std::string why = o->failure(); !why.empty())
                return why;
        }
        return {};
    }

private:
    std::vector<Sink *> m_outputs;
};

} // namespace sensortool
