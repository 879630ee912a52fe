// serve's exchanges published to an MQTT broker through libmosquitto, on a
// thread of its own: the bus's status (with "offline" as the client's last
// will), each station's state and availability, and Home Assistant's
// discovery configs, all retained (topics in client/mqttmessages.h).
//
// A broker that is not there, goes away or refuses for a while is connected
// to again, backing off from 1 s to 5 s, while the line goes on being
// polled; nothing is queued meanwhile: once connected again the last state
// of each station is published. A broker that refuses the login (a bad user
// or password, not authorised) is a failure, as trying again cannot mend it.
#pragma once

#include "sinks/mqtt/mqttmessages.h"
#include "sinks/sink.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace sensortool {

class MqttPublisher : public Sink
{
public:
    // Null with the reason when the broker refused the login at once or the
    // options cannot be used here (mqtts:// without TLS).
    static std::unique_ptr<MqttPublisher> start(
        const MqttOptions &options, const std::string &version, std::string &error);
    // "offline" published, the connection closed.
    ~MqttPublisher() override;

    void declare(const std::vector<std::uint8_t> &stations) override;
    void exchanged(const TurnResult &exchange) override;
    std::vector<std::string> takeNotes() override;
    std::vector<CalibrationWrite> takeCalibrationWrites() override;
    void calibrationSeen(const CalibrationSeen &seen) override;
    std::string failure() const override;

    // Whether this build can speak mqtts:// (not the Windows build).
    static bool tlsAvailable();

private:
    MqttPublisher(const MqttOptions &options, const std::string &version);
    void run(); // the connection's thread
    void connected(int code);
    void disconnected(int code);
    void received(const mosquitto_message &message);
    // On the connection's thread, once connected: everything there is to say.
    void publishAll();
    // Home Assistant's configs of these stations (none with --no-discovery).
    void publishDiscovery(const std::vector<std::uint8_t> &stations);
    void publish(const std::string &topic, const std::string &payload, int qos);
    void note(const std::string &text);
    bool waitUnlessStopping(int ms);

    MqttOptions m_options;
    MqttTopics m_topics;
    std::string m_version;
    mosquitto *m_mosq = nullptr;
    std::thread m_thread;
    // Home Assistant's "online" resends the configs at most this often: a
    // flood of them from anyone on the broker costs one round.
    static constexpr std::chrono::seconds kDiscoveryResendGap {10};
    // The last resend (only ever touched by libmosquitto's thread).
    std::chrono::steady_clock::time_point m_lastResend {};

    mutable std::mutex m_lock; // everything below
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_connected = false;
    bool m_everConnected = false;
    bool m_answered = false; // the broker's first answer, or a first failure
    bool m_lostSaid = false;
    bool m_attemptConnected = false; // the broker accepted the connection being tried
    std::chrono::steady_clock::time_point m_connectedAt; // when it did
    // When connections the broker had just accepted were closed by it (each
    // under 10 s old), within the last minute: a sign of another client
    // under this client id, where the broker does not say so.
    std::deque<std::chrono::steady_clock::time_point> m_shortLived;
    // Whether the connection that just ended was the third of those; said
    // in m_failure then.
    bool takenOverAgain();
    bool m_refusedSaid = false; // the broker refused it for now, said
    std::string m_failure;
    std::vector<std::string> m_notes;
    bool m_saidUnpublished = false;
    // OpenSSL failed the broker's certificate (set from libmosquitto's log,
    // in the client's own thread).
    std::atomic<bool> m_tlsUnverified {false};
    // Ends the publisher for a certificate that failed: m_lock held.
    void unverified();
    std::vector<std::uint8_t> m_stations;
    std::map<std::uint8_t, std::string> m_state; // the last state published
    std::map<std::uint8_t, std::string> m_availability;
    std::map<std::uint8_t, std::string> m_calibration; // the last published
    std::vector<CalibrationWrite> m_writes; // asked, not yet taken by serve
    static constexpr std::size_t kMostWritesWaiting = 8;
    std::set<int> m_offlineSent; // the mids of "offline" on a clean stop
    // Stations an earlier run published and this one does not poll: the
    // mids of their configs' removal not yet acknowledged, and when their
    // state and availability are cleared once none are left.
    struct Removal
    {
        std::set<int> configs;
        std::chrono::steady_clock::time_point clearAt;
    };
    std::map<std::uint8_t, Removal> m_removals;
    static constexpr std::chrono::seconds kStateClearedAfter {1};
    // On the connection's thread: the state and availability of the removed
    // stations whose time has come, cleared.
    void clearRemoved();
};

} // namespace sensortool
