/*
 * Turns the outcome of each exchange with a station into Prometheus series and serves them over
 * HTTP. The constructor registers the families in one shared registry, then opens the listener.
 * After that exchanged() does the updating: it gets the station's entry from station(), which
 * creates it at first sight, and sets the series through the pointers kept there. Those pointers
 * refer to metrics the families own, so a series that is removed must have its pointer cleared
 * too.
 */
#include "prometheusmetrics.h"

namespace sensortool {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

} // namespace

// Every family registers in *m_registry, so the class must declare m_registry before them: members
// are initialised in declaration order, not in the order written here.
PrometheusMetrics::PrometheusMetrics(const std::string &listen, const std::string &version)
    : m_registry(std::make_shared<prometheus::Registry>())
    , m_pressure(BuildGauge()
                     .Name("sensor_pressure_pascals")
                     .Help("Air pressure of the last valid reading.")
                     .Register(*m_registry))
    , m_temperature(BuildGauge()
                        .Name("sensor_temperature_celsius")
                        .Help("Temperature of the last valid reading.")
                        .Register(*m_registry))
    , m_humidity(BuildGauge()
                     .Name("sensor_humidity_ratio")
                     .Help("Relative humidity of the last valid reading, 0 to 1.")
                     .Register(*m_registry))
    , m_up(BuildGauge()
               .Name("sensor_up")
               .Help("1 when the last exchange with the station gave a valid reply.")
               .Register(*m_registry))
    , m_exchanges(BuildCounter()
                      .Name("sensor_exchanges_total")
                      .Help("Exchanges with the station by their status, as poll writes it.")
                      .Register(*m_registry))
    , m_replySeconds(BuildHistogram()
                         .Name("sensor_reply_seconds")
                         .Help("Time from a request to its valid reply.")
                         .Register(*m_registry))
    , m_lastReading(BuildGauge()
                        .Name("sensor_last_reading_timestamp_seconds")
                        .Help("Unix time of the station's last valid reading.")
                        .Register(*m_registry))
{
    // The version travels in the label; the value stays 1.
    BuildGauge()
        .Name("sensor_build_info")
        .Help("The version of sensorctl serving these metrics.")
        .Register(*m_registry)
        .Add({{"version", version}})
        .Set(1);
    // Listening starts in this constructor, which throws when the address cannot be bound.
    m_exposer = std::make_unique<prometheus::Exposer>(listen);
    m_exposer->RegisterCollectable(m_registry);
}

PrometheusMetrics::Station &PrometheusMetrics::station(std::uint8_t number)
{
    const auto known = m_stations.find(number);
    if (known != m_stations.end())
        return known->second;
    Station &s = m_stations[number];
    const prometheus::Labels labels {{"station", std::to_string(number)}};
    s.up = &m_up.Add(labels);
    // Bounds are in seconds: a 30 ms reply falls in the 0.05 bucket, one over 5 s only in the
    // implicit +Inf.
    s.replies = &m_replySeconds.Add(labels,
        prometheus::Histogram::BucketBoundaries {0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5});
    return s;
}

// A null reading means no valid reply: the exchange is still counted under its status, up goes to
// 0 and the value series vanish, while the reply times and the last reading's time stay untouched.
void PrometheusMetrics::exchanged(std::uint8_t number, const std::string &status,
    const Reading *reading, double replySeconds, double unixSeconds)
{
    Station &s = station(number);
    const prometheus::Labels labels {{"station", std::to_string(number)}};
    // Add returns the existing counter when these labels are already known, so each status keeps
    // one running total per station.
    m_exchanges.Add({{"station", std::to_string(number)}, {"status", status}}).Increment();
    s.up->Set(reading ? 1 : 0);
    // Index i must mean the same quantity here, in scale, in s.values and in reading->quantities.
    std::array<prometheus::Family<prometheus::Gauge> *, 3> families {
        &m_pressure, &m_temperature, &m_humidity};
    // Base units: kPa to Pa, %RH to a ratio.
    const std::array<double, 3> scale {1000.0, 1.0, 0.01};
    bool anyValue = false;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::optional<double> value
            = reading ? reading->quantities[i].value() : std::optional<double>();
        if (value) {
            if (!s.values[i])
                s.values[i] = &families[i]->Add(labels);
            s.values[i]->Set(*value * scale[i]);
            anyValue = true;
        } else if (s.values[i]) {
            // No sample where there is no value: the series goes absent.
            families[i]->Remove(s.values[i]);
            // Remove destroyed the gauge; the next value adds a new one.
            s.values[i] = nullptr;
        }
    }
    if (reading) {
        s.replies->Observe(replySeconds);
        // A valid reply without a single value counts as a reply but does not move the last
        // reading's time.
        if (anyValue) {
            if (!s.lastReading)
                s.lastReading = &m_lastReading.Add(labels);
            s.lastReading->Set(unixSeconds);
        }
    }
}

} // namespace sensortool
