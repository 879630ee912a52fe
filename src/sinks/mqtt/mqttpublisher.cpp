#include "sinks/mqtt/mqttpublisher.h"

#include "exchange/reading.h"
#include "sinks/json/jsonsink.h"
#include "sinks/json/jsontext.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace sensortool {

namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr int kFirstDelayMs = 1000;
constexpr int kLongestDelayMs = 5000;

// libmosquitto's own initialisation, once a process.
struct Library
{
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

std::string reasonOf(int rc, int savedErrno)
{
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(savedErrno);
    return mosquitto_strerror(rc);
}

} // namespace

std::unique_ptr<MqttPublisher> MqttPublisher::start(
    const MqttOptions &options, const std::string &version, std::string &error)
{
    static Library library;
    if (options.tls && !tlsAvailable()) {
        error = "this build's MQTT client (libmosquitto without TLS) cannot speak mqtts://: use "
                "mqtt:// on a network you trust, or a TLS proxy";
        return nullptr;
    }
    std::unique_ptr<MqttPublisher> publisher(new MqttPublisher(options, version));
    mosquitto *mosq = publisher->m_mosq;
    if (!mosq) {
        error = "cannot make an MQTT client: " + std::string(std::strerror(errno));
        return nullptr;
    }
    const std::string offline = "offline";
    int rc = mosquitto_will_set(
        mosq, publisher->m_topics.status().c_str(), int(offline.size()), offline.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !options.user.empty())
        rc = mosquitto_username_pw_set(mosq, options.user.c_str(),
            options.password.empty() ? nullptr : options.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && options.tls) {
        // The broker's certificate is checked against the CA given (or the
        // system's), and its name against the host's.
        rc = mosquitto_tls_set(mosq, options.caFile.empty() ? nullptr : options.caFile.c_str(),
            options.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_insecure_set(mosq, false);
        // libmosquitto says OpenSSL's reasons only in its log: a certificate
        // that failed verification is heard there.
        mosquitto_log_callback_set(mosq, [](mosquitto *, void *self, int, const char *text) {
            if (text && std::strstr(text, "certificate verify failed"))
                static_cast<MqttPublisher *>(self)->m_tlsUnverified = true;
        });
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "cannot set up the MQTT client: " + reasonOf(rc, errno);
        return nullptr;
    }
    publisher->m_thread = std::thread([p = publisher.get()] { p->run(); });
    // The broker's first answer, so that a refused login ends serve before
    // its first tick; a broker not there yet is waited for meanwhile.
    std::unique_lock<std::mutex> hold(publisher->m_lock);
    publisher->m_wake.wait_for(
        hold, std::chrono::seconds(5), [&] { return publisher->m_answered; });
    if (!publisher->m_failure.empty()) {
        error = publisher->m_failure;
        hold.unlock();
        return nullptr;
    }
    return publisher;
}

MqttPublisher::MqttPublisher(const MqttOptions &options, const std::string &version)
    : m_options(options)
    , m_topics(options)
    , m_version(version)
    , m_stations(options.stations)
{
    m_notes.push_back("publishing to " + options.url + " under " + options.base + "/" + options.id
        + "/" + (options.discovery ? ", discovery under " + options.prefix + "/" : ""));
    m_mosq = mosquitto_new(("sensorctl-" + options.id).c_str(), true, this);
    if (!m_mosq)
        return;
    // MQTT 5, whose broker says why it ends a connection: another client
    // under this client id took it over (3.1.1 closes it without a word).
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // The loop runs on this class's thread; publishing comes from serve's.
    mosquitto_threaded_set(m_mosq, true);
    mosquitto_connect_callback_set(m_mosq, [](mosquitto *, void *self, int code) {
        static_cast<MqttPublisher *>(self)->connected(code);
    });
    mosquitto_disconnect_v5_callback_set(
        m_mosq, [](mosquitto *, void *self, int code, const mosquitto_property *) {
            static_cast<MqttPublisher *>(self)->disconnected(code);
        });
    mosquitto_message_callback_set(
        m_mosq, [](mosquitto *, void *self, const mosquitto_message *message) {
            static_cast<MqttPublisher *>(self)->received(*message);
        });
    mosquitto_publish_callback_set(m_mosq, [](mosquitto *, void *self, int mid) {
        auto *p = static_cast<MqttPublisher *>(self);
        const std::lock_guard<std::mutex> hold(p->m_lock);
        if (p->m_offlineSent.erase(mid) > 0)
            p->m_wake.notify_all();
        // A removed station's config the broker has taken: its state is
        // cleared a moment after the last.
        for (auto &[station, removal] : p->m_removals)
            if (removal.configs.erase(mid) > 0 && removal.configs.empty())
                removal.clearAt = std::chrono::steady_clock::now() + kStateClearedAfter;
    });
}

MqttPublisher::~MqttPublisher()
{
    if (!m_mosq)
        return;
    if (m_thread.joinable()) {
        std::unique_lock<std::mutex> hold(m_lock);
        if (m_connected) {
            // "offline" acknowledged by the broker before the connection
            // closes (a closed connection would keep it from being sent).
            int mid = 0;
            const std::string offline = "offline";
            hold.unlock();
            const bool sent = mosquitto_publish(m_mosq, &mid, m_topics.status().c_str(),
                                  int(offline.size()), offline.data(), 1, true)
                == MOSQ_ERR_SUCCESS;
            hold.lock();
            if (sent) {
                m_offlineSent.insert(mid);
                m_wake.wait_for(hold, std::chrono::milliseconds(300),
                    [&] { return m_offlineSent.count(mid) == 0 || !m_connected; });
            }
            hold.unlock();
            mosquitto_disconnect(m_mosq);
            hold.lock();
            m_wake.wait_for(hold, std::chrono::milliseconds(200), [&] { return !m_connected; });
        }
        m_stopping = true;
        m_wake.notify_all();
        hold.unlock();
        m_thread.join();
    }
    mosquitto_destroy(m_mosq);
}

bool MqttPublisher::waitUnlessStopping(int ms)
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_wake.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_stopping; });
    return !m_stopping;
}

void MqttPublisher::run()
{
    int delayMs = kFirstDelayMs;
    bool first = true;
    std::string lastReason;
    // Why an attempt failed, said when it is not what the last one said.
    const auto failed = [&](const std::string &reason) {
        if (reason != lastReason) {
            m_notes.push_back("cannot connect to the MQTT broker at " + m_options.url + " ("
                + reason + "): trying again, the line still polled");
            lastReason = reason;
        }
        m_lostSaid = true;
        if (!m_answered) {
            m_answered = true;
            m_wake.notify_all();
        }
    };
    while (true) {
        {
            const std::lock_guard<std::mutex> hold(m_lock);
            if (m_stopping || !m_failure.empty())
                return;
            m_attemptConnected = false;
        }
        int rc = first
            ? mosquitto_connect(m_mosq, m_options.host.c_str(), m_options.port, kKeepAliveSeconds)
            : mosquitto_reconnect(m_mosq);
        int savedErrno = errno;
        first = false;
        if (rc == MOSQ_ERR_SUCCESS) {
            // Until the connection ends (the broker's CONNACK, when it
            // comes, is handled in connected()).
            while (true) {
                {
                    const std::lock_guard<std::mutex> hold(m_lock);
                    if (m_stopping)
                        break;
                }
                rc = mosquitto_loop(m_mosq, 100, 1);
                savedErrno = errno;
                if (rc != MOSQ_ERR_SUCCESS)
                    break;
                clearRemoved();
            }
            const std::lock_guard<std::mutex> hold(m_lock);
            if (m_stopping || !m_failure.empty())
                return;
            if (m_attemptConnected && takenOverAgain())
                return;
            if (m_attemptConnected) {
                delayMs = kFirstDelayMs;
                lastReason.clear();
                if (!m_lostSaid) {
                    m_notes.push_back("lost the MQTT broker at " + m_options.url
                        + "; connecting again, the line still polled");
                    m_lostSaid = true;
                }
            } else if (m_tlsUnverified) {
                return unverified();
            } else if (!m_refusedSaid) {
                // Closed before the broker accepted it: a TLS handshake
                // that failed, a connection dropped at once.
                failed(reasonOf(rc, savedErrno));
            }
            m_refusedSaid = false;
        } else {
            const std::lock_guard<std::mutex> hold(m_lock);
            if (m_tlsUnverified)
                return unverified();
            failed(reasonOf(rc, savedErrno));
        }
        if (!waitUnlessStopping(delayMs))
            return;
        delayMs = std::min(delayMs * 2, kLongestDelayMs);
    }
}

void MqttPublisher::unverified()
{
    // As final as a refused login: trying again cannot mend a certificate.
    m_failure = "the MQTT broker at " + m_options.url
        + " could not be verified (certificate verify failed: signed by no CA given, or made "
          "out to another name than the URL's): give its CA with --mqtt-ca, and the name on its "
          "certificate in the URL";
    m_answered = true;
    m_wake.notify_all();
}

void MqttPublisher::connected(int code)
{
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_answered = true;
        m_wake.notify_all();
        if (code != 0) {
            // A login refused cannot be mended by trying again; a broker
            // unavailable for now can. (MQTT 5's reason codes; 3.1.1's 4
            // and 5 from a broker that answers in it.)
            const bool login = code == 4 || code == 5 || code == MQTT_RC_BAD_USERNAME_OR_PASSWORD
                || code == MQTT_RC_NOT_AUTHORIZED;
            const std::string why
                = code > 5 ? mosquitto_reason_string(code) : mosquitto_connack_string(code);
            if (login) {
                m_failure = "the MQTT broker at " + m_options.url + " refused the login: " + why;
            } else {
                m_notes.push_back("the MQTT broker at " + m_options.url
                    + " refused the connection (" + why + "): trying again, the line still polled");
                m_refusedSaid = true;
                m_lostSaid = true;
            }
            return;
        }
        m_connected = true;
        m_attemptConnected = true;
        m_connectedAt = std::chrono::steady_clock::now();
        if (m_lostSaid)
            m_notes.push_back("connected to the MQTT broker at " + m_options.url
                + (m_everConnected ? " again" : ""));
        m_everConnected = true;
        m_lostSaid = false;
    }
    if (m_options.discovery)
        mosquitto_subscribe(m_mosq, nullptr, m_topics.homeAssistantStatus().c_str(), 1);
    mosquitto_subscribe(m_mosq, nullptr, m_topics.everyAvailability().c_str(), 1);
    if (!m_options.writable.empty())
        mosquitto_subscribe(m_mosq, nullptr, m_topics.everyCalibrationSet().c_str(), 1);
    publishAll();
}

bool MqttPublisher::takenOverAgain()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - m_connectedAt >= std::chrono::seconds(10))
        return false;
    m_shortLived.push_back(now);
    while (now - m_shortLived.front() > std::chrono::minutes(1))
        m_shortLived.pop_front();
    if (m_shortLived.size() < 3)
        return false;
    m_failure = "the MQTT broker at " + m_options.url
        + " closed this connection 3 times within a minute, each time just after accepting it: "
          "another client is most likely connected under this one's client id (sensorctl-"
        + m_options.id + "), taking it over: give each serve its own --mqtt-id";
    m_answered = true;
    m_wake.notify_all();
    return true;
}

void MqttPublisher::disconnected(int code)
{
    const std::lock_guard<std::mutex> hold(m_lock);
    m_connected = false;
    if (code == MQTT_RC_SESSION_TAKEN_OVER && !m_stopping) {
        // Two serves under one id would take the connection from each
        // other for ever, mixing two buses in one device: this one stops.
        m_failure = "another client connected to the MQTT broker at " + m_options.url
            + " under this one's client id (sensorctl-" + m_options.id
            + ") and took the connection over: give each serve its own --mqtt-id";
        m_answered = true;
    }
    m_wake.notify_all();
}

void MqttPublisher::received(const mosquitto_message &message)
{
    const std::string topic = message.topic ? message.topic : "";
    // The payload is looked at where it lies, never copied: anyone on the
    // broker may send one of any size.
    const std::size_t length = message.payload ? std::size_t(message.payloadlen) : 0;
    if (topic == m_topics.homeAssistantStatus()) {
        // Home Assistant started again: it learns the devices anew, at most
        // once in kDiscoveryResendGap (the configs are retained meanwhile).
        constexpr char kOnline[] = "online";
        const bool online
            = length == sizeof kOnline - 1 && std::memcmp(message.payload, kOnline, length) == 0;
        const auto now = std::chrono::steady_clock::now();
        if (online && now - m_lastResend >= kDiscoveryResendGap) {
            m_lastResend = now;
            std::vector<std::uint8_t> stations;
            {
                const std::lock_guard<std::mutex> hold(m_lock);
                stations = m_stations;
            }
            publishDiscovery(stations);
        }
        return;
    }
    // A calibration value to set, for a station that may be written: kept
    // for serve, which writes it between its ticks. A retained one is an
    // old command, never done again.
    std::uint8_t writeStation = 0;
    int row = 0;
    if (m_topics.ofCalibrationSet(topic, writeStation, row)) {
        if (message.retain || !m_options.writable.count(writeStation) || length > 32)
            return;
        const std::lock_guard<std::mutex> hold(m_lock);
        if (m_writes.size() >= kMostWritesWaiting) {
            m_notes.push_back("station " + std::to_string(writeStation)
                + ": a calibration write from MQTT refused, " + std::to_string(kMostWritesWaiting)
                + " already waiting");
            return;
        }
        m_writes.push_back(
            {writeStation, row, std::string(static_cast<const char *>(message.payload), length)});
        return;
    }
    // A station an earlier run of this bus published and this one does not
    // poll: its retained messages are removed, and Home Assistant's entities
    // with them.
    const int station = m_topics.stationOfAvailability(topic);
    if (station < 0 || !message.retain || length == 0)
        return;
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        for (const std::uint8_t s : m_stations) {
            if (s == station)
                return;
        }
    }
    // Its configs go first; its state and availability only once the broker
    // has taken the configs' removal and Home Assistant has had a moment
    // with it, or it would render the removed entities' templates once more
    // over an empty state.
    std::set<int> mids;
    if (m_options.discovery) {
        for (const MqttMessage &m : m_topics.discovery(std::uint8_t(station), m_version, true)) {
            int mid = 0;
            if (mosquitto_publish(m_mosq, &mid, m.topic.c_str(), 0, nullptr, 1, true)
                == MOSQ_ERR_SUCCESS)
                mids.insert(mid);
        }
    }
    const std::lock_guard<std::mutex> hold(m_lock);
    Removal &r = m_removals[std::uint8_t(station)];
    r.configs = mids;
    r.clearAt = std::chrono::steady_clock::now() + kStateClearedAfter;
}

void MqttPublisher::clearRemoved()
{
    std::vector<std::uint8_t> due;
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = m_removals.begin(); it != m_removals.end();) {
            if (it->second.configs.empty() && now >= it->second.clearAt) {
                due.push_back(it->first);
                it = m_removals.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::uint8_t station : due) {
        publish(m_topics.state(station), {}, 1);
        publish(m_topics.calibration(station), {}, 1);
        publish(m_topics.availability(station), {}, 1);
    }
}

void MqttPublisher::publishAll()
{
    std::vector<std::uint8_t> stations;
    std::map<std::uint8_t, std::string> state, availability;
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        stations = m_stations;
        state = m_state;
        availability = m_availability;
    }
    publish(m_topics.status(), "online", 1);
    publishDiscovery(stations);
    for (const auto &[station, payload] : state)
        publish(m_topics.state(station), payload, 0);
    for (const auto &[station, payload] : availability)
        publish(m_topics.availability(station), payload, 1);
    std::map<std::uint8_t, std::string> calibration;
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        calibration = m_calibration;
    }
    for (const auto &[station, payload] : calibration)
        publish(m_topics.calibration(station), payload, 1);
}

void MqttPublisher::publishDiscovery(const std::vector<std::uint8_t> &stations)
{
    if (!m_options.discovery)
        return;
    for (const std::uint8_t station : stations) {
        for (const MqttMessage &m : m_topics.discovery(station, m_version))
            publish(m.topic, m.payload, 1);
    }
}

void MqttPublisher::publish(const std::string &topic, const std::string &payload, int qos)
{
    const int result = mosquitto_publish(m_mosq, nullptr, topic.c_str(), int(payload.size()),
        payload.empty() ? nullptr : payload.data(), qos, true);
    // Not sent, for a reason that is no lost connection (which is said, and
    // sent again on the next): said once, never dropped unseen.
    if (result == MOSQ_ERR_SUCCESS || result == MOSQ_ERR_NO_CONN || result == MOSQ_ERR_CONN_LOST)
        return;
    const std::lock_guard<std::mutex> hold(m_lock);
    if (m_saidUnpublished)
        return;
    m_saidUnpublished = true;
    m_notes.push_back("cannot publish to " + topic.substr(0, 200) + ": "
        + mosquitto_strerror(result) + " (said once)");
}

void MqttPublisher::declare(const std::vector<std::uint8_t> &stations)
{
    bool connected = false;
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        if (m_stations == stations)
            return;
        m_stations = stations;
        connected = m_connected;
    }
    if (connected)
        publishDiscovery(stations);
}

void MqttPublisher::exchanged(const TurnResult &e)
{
    // A station at rest keeps its last state.
    if (!e.asked() && e.status != "lost")
        return;
    const std::string state = jsonTurn(e, false);
    const std::string availability = e.reading ? "online" : "offline";
    bool connected = false;
    bool changed = false;
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_state[e.station] = state;
        changed = m_availability[e.station] != availability;
        m_availability[e.station] = availability;
        connected = m_connected;
    }
    // Nothing is kept for a broker that is not there: it is given the last
    // state of each station once connected again.
    if (!connected)
        return;
    publish(m_topics.state(e.station), state, 0);
    if (changed)
        publish(m_topics.availability(e.station), availability, 1);
}

std::vector<CalibrationWrite> MqttPublisher::takeCalibrationWrites()
{
    const std::lock_guard<std::mutex> hold(m_lock);
    std::vector<CalibrationWrite> writes;
    writes.swap(m_writes);
    return writes;
}

void MqttPublisher::calibrationSeen(const CalibrationSeen &seen)
{
    if (!m_options.writable.count(seen.station))
        return;
    std::vector<std::pair<std::string, std::string>> fields;
    if (seen.values)
        for (std::size_t row = 0; row < 3; ++row)
            fields.emplace_back(Reading::kNames[row], std::to_string((*seen.values)[row]));
    if (!seen.result.empty())
        fields.emplace_back("result", jsonString(seen.result));
    const std::string payload = jsonObject(fields);
    bool connected = false;
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        // Without values (a read that failed) the last ones stay shown.
        if (seen.values || m_calibration[seen.station].empty())
            m_calibration[seen.station] = payload;
        connected = m_connected;
    }
    if (connected)
        publish(m_topics.calibration(seen.station), payload, 1);
}

std::vector<std::string> MqttPublisher::takeNotes()
{
    const std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::string> notes;
    notes.swap(m_notes);
    return notes;
}

std::string MqttPublisher::failure() const
{
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_failure;
}

} // namespace sensortool
