// sensorctl serve as a whole program against sensorsim, scraped by real
// parts: promtool checks what /metrics serves, and a Prometheus server (on a
// loopback port, a 1 s scrape interval, a storage folder of its own) scrapes
// it and answers queries with the simulator's values.
#include "prometheusrig.h"
#include "sensorctlrun.h"
#include "simprocess.h"
#include "version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/stat.h>

#include <memory>
#include <vector>

using namespace sensortool;

namespace {

class Process
{
public:
    ~Process()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished();
        }
    }
    QProcess &operator*() { return m_process; }
    QProcess *operator->() { return &m_process; }

private:
    QProcess m_process;
};

} // namespace

class tst_Serve : public QObject
{
    Q_OBJECT
private slots:
    void scrapedByPrometheus();
    void anAddressInUseIsSaid();
    void scrapesDoNotWaitForTheBus();
    void idleClientsDoNotStallAScrape();
    void anIpv6AddressIsServed();
    void webConfigurations_data();
    void webConfigurations();
    void aCertificateThatCannotBeUsedIsSaid_data();
    void aCertificateThatCannotBeUsedIsSaid();
    void aWebConfigThatWouldFailOpenIsRefused_data();
    void aWebConfigThatWouldFailOpenIsRefused();
    void aFloodOfWrongPasswordsDoesNotDelayTheRightOne();
    void onlyTheAddressesAllowedAreServed();
    void sigtermEndsServeDuringAPasswordCheck();
};

// Stations 1 and 2 answer, station 2's humidity register holds the error
// value, station 3 is silent.
void tst_Serve::scrapedByPrometheus()
{
    SimProcess sim;
    QVERIFY(sim.start({"--station", "1,2", "--register", "2:2=65535", "--register", "1:1=-550"}));
    const quint16 metricsPort = freeLoopbackPort();
    Process serve;
    serve->setProcessChannelMode(QProcess::ForwardedChannels);
    serve->start(SENSORCTL_PATH,
        {"serve", "--port", QString::fromStdString(sim.device()), "--station", "1-3", "--interval",
            "200", "--timeout", "50", "--listen", "127.0.0.1:" + QString::number(metricsPort)});
    QByteArray metrics = metricsHolding(metricsPort, "sensor_humidity_ratio{station=\"1\"}", 10000);
    QVERIFY2(metrics.contains("sensor_up{station=\"3\"}"), metrics.constData());
    // What promtool reads as well-formed exposition.
    const QString complaint = promtoolComplaint(metrics);
    QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
    QVERIFY2(metrics.contains("sensor_build_info{version=\"" SENSORTOOL_VERSION "\"} 1"),
        metrics.constData());

    PrometheusServer prometheus;
    QVERIFY(prometheus.start(metricsPort));
    QMap<QString, double> pressure;
    QVERIFY(QTest::qWaitFor(
        [&] {
            pressure = prometheus.query("sensor_pressure_pascals");
            return pressure.size() == 2;
        },
        30000));
    QCOMPARE(pressure["1"], 101320.0);
    QCOMPARE(pressure["2"], 101320.0);
    QCOMPARE(prometheus.query("sensor_temperature_celsius")["1"], -5.5);
    // The error value has no sample: only station 1's humidity.
    const QMap<QString, double> humidity = prometheus.query("sensor_humidity_ratio");
    QCOMPARE(humidity.keys(), QStringList {"1"});
    QCOMPARE(humidity["1"], 0.5);
    const QMap<QString, double> up = prometheus.query("sensor_up");
    QCOMPARE(up["1"], 1.0);
    QCOMPARE(up["2"], 1.0);
    QCOMPARE(up["3"], 0.0);
    QVERIFY(prometheus.query("sensor_exchanges_total{status=\"sensor-error\"}")["2"] > 0);
    QVERIFY(prometheus.query("sensor_exchanges_total{status=\"timeout\"}")["3"] > 0);

    // The line lost: the values that were there go absent, and the stations are not up.
    QVERIFY(metrics.contains("sensor_pressure_pascals{station=\"1\"}"));
    sim.stop();
    // Each station finds the line gone at its own turn of the tick: a scrape
    // between two turns has one station down and the other still up.
    metricsHolding(metricsPort, "sensor_up{station=\"1\"} 0", 10000);
    metrics = metricsHolding(metricsPort, "sensor_up{station=\"2\"} 0", 10000);
    QVERIFY2(metrics.contains("sensor_up{station=\"1\"} 0"), metrics.constData());
    QVERIFY2(metrics.contains("sensor_up{station=\"2\"} 0"), metrics.constData());
    QVERIFY2(!metrics.contains("sensor_pressure_pascals{"), metrics.constData());
    QVERIFY2(!metrics.contains("sensor_humidity_ratio{"), metrics.constData());
    QVERIFY(metrics.contains("sensor_exchanges_total{station=\"1\",status=\"lost\"}"));

    // SIGTERM ends it cleanly.
    serve->terminate();
    QVERIFY(serve->waitForFinished(5000));
    QCOMPARE(serve->exitCode(), 0);
}

namespace {

// What curl gets: the HTTP status, or 0 when it could not connect.
int curlStatus(const QStringList &arguments)
{
    QProcess curl;
    curl.start("curl",
        QStringList {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10"} + arguments);
    curl.waitForFinished(15000);
    return QString::fromLatin1(curl.readAllStandardOutput()).toInt();
}

// A bcrypt hash of `password` made by libxcrypt (through Python's crypt),
// not by the code under test.
QByteArray bcryptOf(const QString &password, int rounds = 1024)
{
    QProcess python;
    python.start("/usr/bin/python3",
        {"-W", "ignore", "-c",
            "import crypt, sys; print(crypt.crypt(sys.argv[1], "
            "crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=int(sys.argv[2]))))",
            password, QString::number(rounds)});
    python.waitForFinished(10000);
    return python.readAllStandardOutput().trimmed();
}

// Whether openssl s_client completes a TLS handshake with the port, as asked.
bool handshakes(quint16 port, const QStringList &arguments)
{
    QProcess client;
    client.start("openssl",
        QStringList {"s_client", "-connect", "127.0.0.1:" + QString::number(port), "-brief"}
            + arguments);
    client.closeWriteChannel();
    if (!client.waitForFinished(10000))
        return false;
    return client.exitCode() == 0;
}

// A self-signed certificate for localhost and 127.0.0.1 and its key, made
// by the openssl program into `dir` as NAME.crt and NAME.key.
bool makeCertificate(const QTemporaryDir &dir, const QString &name)
{
    QProcess openssl;
    openssl.start("openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", dir.filePath(name + ".key"), "-out", dir.filePath(name + ".crt"), "-days",
            "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    return openssl.waitForFinished(10000) && openssl.exitCode() == 0;
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// serve with a web configuration whose one user, prometheus (password
// s3cret), has a hash at the highest cost serve takes (14, a second of CPU a
// check), over a simulator's line, on a loopback port.
struct CostliestUserServe
{
    QTemporaryDir dir;
    SimProcess sim;
    quint16 port = freeLoopbackPort();
    // Writes the configuration and starts the simulator; false when either failed.
    bool prepare()
    {
        const QByteArray hash = bcryptOf("s3cret", 16384);
        return hash.startsWith("$2b$14$")
            && writeFile(
                dir.filePath("web.yml"), "basic_auth_users:\n  prometheus: '" + hash + "'\n")
            && sim.start({});
    }
    QStringList arguments() const
    {
        return {"serve", "--port", QString::fromStdString(sim.device()), "--web-config",
            dir.filePath("web.yml"), "--listen", "127.0.0.1:" + QString::number(port)};
    }
    QString url() const { return "http://127.0.0.1:" + QString::number(port) + "/metrics"; }
};

} // namespace

// --web-config with a user: curl gets the metrics as that user only, and a
// Prometheus server scrapes them so; with tls_server_config beside the users
// the port speaks HTTPS only, with the certificate curl and Prometheus are
// told to trust (its name checked), and asks for the users through it.
void tst_Serve::webConfigurations_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("basic authentication over HTTP") << false;
    QTest::newRow("basic authentication over HTTPS") << true;
}

void tst_Serve::webConfigurations()
{
    QFETCH(bool, tls);
    QTemporaryDir dir;
    const QByteArray hash = bcryptOf("s3cret");
    QVERIFY2(hash.startsWith("$2"), hash.constData());
    QByteArray config = "basic_auth_users:\n  prometheus: '" + hash + "'\n";
    QStringList trust; // what curl is told to trust
    QString ca;
    if (tls) {
        QVERIFY(makeCertificate(dir, "serve"));
        // Relative names are the configuration's folder's, not the working folder's.
        config += "tls_server_config:\n  cert_file: serve.crt\n  key_file: serve.key\n";
        ca = dir.filePath("serve.crt");
        trust = {"--cacert", ca};
    }
    QVERIFY(writeFile(dir.filePath("web.yml"), config));

    SimProcess sim;
    QVERIFY(sim.start({}));
    const quint16 port = freeLoopbackPort();
    Process serve;
    serve->start(SENSORCTL_PATH,
        {"serve", "--port", QString::fromStdString(sim.device()), "--interval", "200",
            "--web-config", dir.filePath("web.yml"), "--listen",
            "127.0.0.1:" + QString::number(port)});
    const QString host = "localhost:" + QString::number(port);
    const QString url = (tls ? "https://" : "http://") + host + "/metrics";
    QVERIFY(QTest::qWaitFor(
        [&] {
            return curlStatus(trust + QStringList {"-u", "prometheus:s3cret", url}) == 200;
        },
        10000));
    QCOMPARE(curlStatus(trust + QStringList {url}), 401);
    QCOMPARE(curlStatus(trust + QStringList {"-u", "prometheus:wrong", url}), 401);
    QCOMPARE(curlStatus(trust + QStringList {"-u", "someone:s3cret", url}), 401);
    if (tls) {
        // Not over plain HTTP, and not to a client that does not trust the certificate.
        QCOMPARE(curlStatus({"-u", "prometheus:s3cret", "http://" + host + "/metrics"}), 0);
        QCOMPARE(curlStatus({"-u", "prometheus:s3cret", url}), 0);
        // TLS 1.2 only with forward secrecy and AEAD: no CBC with SHA-1 or
        // SHA-384 (the certificate is ECDSA's, so RSA key exchange could not
        // be had here anyway; the list leaves it out too).
        for (const auto &[cipher, offered] : {std::pair {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
                 std::pair {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
                 std::pair {"ECDHE-ECDSA-AES128-SHA", false},
                 std::pair {"ECDHE-ECDSA-AES256-SHA384", false}})
            QVERIFY2(handshakes(port, {"-tls1_2", "-cipher", cipher}) == offered, cipher);
        QVERIFY(handshakes(port, {"-tls1_3"}));
        QVERIFY(!handshakes(port, {"-tls1_1"}));
    }

    PrometheusServer prometheus;
    QVERIFY(prometheus.start(port, ca, "prometheus", "s3cret"));
    QMap<QString, double> up;
    QVERIFY(QTest::qWaitFor(
        [&] {
            up = prometheus.query("sensor_up");
            return up.value("1") == 1.0;
        },
        30000));
}

// A certificate or key that cannot be used is said, naming the file and
// OpenSSL's reason, with status 3, before the line is opened.
void tst_Serve::aCertificateThatCannotBeUsedIsSaid_data()
{
    QTest::addColumn<QByteArray>("tls");
    QTest::addColumn<QString>("said");
    QTest::newRow("no such certificate")
        << QByteArray("  cert_file: none.crt\n  key_file: serve.key\n") << "cannot use cert_file";
    QTest::newRow("another certificate's key")
        << QByteArray("  cert_file: serve.crt\n  key_file: other.key\n") << "cannot use key_file";
    QTest::newRow("a key as the certificate")
        << QByteArray("  cert_file: serve.key\n  key_file: serve.key\n") << "cannot use cert_file";
}

void tst_Serve::aCertificateThatCannotBeUsedIsSaid()
{
    QFETCH(QByteArray, tls);
    QFETCH(QString, said);
    QTemporaryDir dir;
    QVERIFY(makeCertificate(dir, "serve"));
    QVERIFY(makeCertificate(dir, "other"));
    QVERIFY(writeFile(dir.filePath("web.yml"), "tls_server_config:\n" + tls));
    QProcess serve;
    serve.start(SENSORCTL_PATH,
        {"serve", "--port", "/dev/null/none", "--web-config", dir.filePath("web.yml"), "--listen",
            "127.0.0.1:" + QString::number(freeLoopbackPort())});
    QVERIFY(serve.waitForFinished(10000));
    const QString err = QString::fromUtf8(serve.readAllStandardError());
    QCOMPARE(serve.exitCode(), 3);
    QVERIFY2(err.contains(said), qPrintable(err));
    QVERIFY2(!err.contains("null context"), qPrintable(err));
}

// Columns: what --web-config names (made in a folder of the test's), and
// the refusal's words. Each was read as an empty configuration, or its hash
// taken, and /metrics served open or never: now serve refuses it at once,
// status 2, before anything is opened (a FIFO is never opened, which would
// block).
void tst_Serve::aWebConfigThatWouldFailOpenIsRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said");
    QTest::newRow("a directory") << "directory"
                                 << "is a directory, not a file";
    QTest::newRow("/dev/null") << "/dev/null"
                               << "is a device, not a file";
    QTest::newRow("a FIFO") << "fifo"
                            << "is a FIFO, not a file";
    QTest::newRow("an empty file") << "empty"
                                   << "gives neither basic_auth_users nor";
    QTest::newRow("a hash that can never match ($2y$99$)")
        << "cost 99"
        << "line 2: the password of prometheus has cost 99";
    QTest::newRow("a FIFO as cert_file") << "fifo cert"
                                         << "tls_server_config.cert_file";
    QTest::newRow("a directory as cert_file") << "directory cert"
                                              << "is a directory, not a file";
}

void tst_Serve::aWebConfigThatWouldFailOpenIsRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, said);
    QTemporaryDir dir;
    QString config = dir.filePath("web.yml");
    const QByteArray hash = "$2y$10$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";
    if (kind == "directory")
        config = dir.path();
    else if (kind == "/dev/null")
        config = "/dev/null";
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(config.toLocal8Bit().constData(), 0600), 0);
    else if (kind == "empty")
        QVERIFY(writeFile(config, ""));
    else if (kind == "cost 99")
        QVERIFY(writeFile(config,
            "basic_auth_users:\n  prometheus: '" + QByteArray(hash).replace(4, 2, "99") + "'\n"));
    if (kind.endsWith(" cert")) {
        QVERIFY(makeCertificate(dir, "serve"));
        QVERIFY(kind == "fifo cert"
                ? ::mkfifo(dir.filePath("pipe.crt").toLocal8Bit().constData(), 0600) == 0
                : QDir(dir.path()).mkdir("pipe.crt"));
        QVERIFY(writeFile(
            config, "tls_server_config:\n  cert_file: pipe.crt\n  key_file: serve.key\n"));
    }
    const Run r = sensorctl({"serve", "--port", "/dev/null", "--web-config", config, "--listen",
                                "127.0.0.1:" + QString::number(freeLoopbackPort())},
        10000);
    QCOMPARE(r.status, 2);
    QVERIFY2(r.err.contains(said), qPrintable(r.err));
}

// 48 clients send wrong passwords for a hash at cost 14 (a second of CPU
// each) as fast as they are answered, for 8 s; meanwhile a scrape with the
// right password, known good from the first, is answered at once, not
// behind them. Before, each wrong password took one of the 16 workers for
// its whole hash, and the right one waited for a worker and then its own.
void tst_Serve::aFloodOfWrongPasswordsDoesNotDelayTheRightOne()
{
    CostliestUserServe setUp;
    QVERIFY(setUp.prepare());
    Process serve;
    serve->start(SENSORCTL_PATH, setUp.arguments());
    const QString url = setUp.url();
    QVERIFY(QTest::qWaitFor(
        [&] {
            return curlStatus({"-u", "prometheus:s3cret", url}) == 200;
        },
        15000));
    QProcess flood;
    flood.start("bash",
        {"-c",
            "for c in $(seq 48); do (end=$((SECONDS + 8)); while [ $SECONDS -lt $end ]; do "
            "curl -s -o /dev/null -m 20 -u prometheus:wrong$c$SECONDS "
                + url + "; done) & done; wait"});
    QVERIFY(flood.waitForStarted());
    QTest::qWait(1000); // the flood under way
    for (int scrape = 0; scrape < 5; ++scrape) {
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(curlStatus({"-u", "prometheus:s3cret", url}), 200);
        // Far inside Prometheus' 10 s scrape timeout, the flood at its height.
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        qInfo("a right scrape during the flood: %lld ms", clock.elapsed());
    }
    QVERIFY(flood.waitForFinished(30000)); // each client stops by itself
}

// --listen-allow: loopback served when it is allowed, refused (the
// connection closed as it comes) when only another network is, with a web
// configuration beside it too (whose reading once dropped the list, so the
// scrape was asked for a password instead); an address that is none is
// refused at the start.
void tst_Serve::onlyTheAddressesAllowedAreServed()
{
    SimProcess sim;
    QVERIFY(sim.start({}));
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("web.yml"),
        "basic_auth_users:\n  prometheus: "
        "$2y$10$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW\n"));
    const QStringList none;
    const QStringList users {"--web-config", dir.filePath("web.yml")};
    for (const auto &[allow, more, served] : {std::tuple {"10.0.0.0/8,127.0.0.1", none, true},
             std::tuple {"10.0.0.0/8,fd00::/8", none, false},
             std::tuple {"10.0.0.0/8", users, false}}) {
        const quint16 port = freeLoopbackPort();
        Process serve;
        serve->start(SENSORCTL_PATH,
            QStringList {"serve", "--port", QString::fromStdString(sim.device()), "--listen-allow",
                allow, "--listen", "127.0.0.1:" + QString::number(port)}
                + more);
        const QString url = "http://127.0.0.1:" + QString::number(port) + "/metrics";
        if (served) {
            QVERIFY(QTest::qWaitFor([&] { return curlStatus({url}) == 200; }, 10000));
        } else {
            QVERIFY(QTest::qWaitFor(
                [&] {
                    QTcpSocket probe;
                    probe.connectToHost(QHostAddress::LocalHost, port);
                    return probe.waitForConnected(200);
                },
                10000));
            QTest::qWait(300);
            QCOMPARE(curlStatus({url}), 0);
        }
    }
    const Run bad
        = sensorctl({"serve", "--port", QString::fromStdString(sim.device()), "--listen-allow",
            "300.1.2.3", "--listen", "127.0.0.1:" + QString::number(freeLoopbackPort())});
    QCOMPARE(bad.status, 3);
    QVERIFY2(bad.err.contains("--listen-allow: 300.1.2.3 is no address"), qPrintable(bad.err));
}

// SIGTERM while wrong passwords are being checked against a hash at the
// highest cost taken (14, a second each): serve ends within a few seconds,
// since one check runs at a time and none costs more. At cost 20 a check
// took 75 s, and at 31 (both refused now) serve never ended but by SIGKILL.
void tst_Serve::sigtermEndsServeDuringAPasswordCheck()
{
    CostliestUserServe setUp;
    QVERIFY(setUp.prepare());
    QProcess serve;
    serve.start(SENSORCTL_PATH, setUp.arguments());
    const QString url = setUp.url();
    QVERIFY(QTest::qWaitFor([&] { return curlStatus({url}) == 401; }, 15000));
    std::vector<std::unique_ptr<QProcess>> wrong;
    for (int i = 0; i < 8; ++i) {
        wrong.push_back(std::make_unique<QProcess>());
        wrong.back()->start("curl",
            {"-s", "-o", "/dev/null", "-m", "20", "-u", "prometheus:wrong" + QString::number(i),
                url});
    }
    QTest::qWait(300); // a check under way
    QElapsedTimer clock;
    clock.start();
    serve.terminate();
    QVERIFY(serve.waitForFinished(10000));
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(serve.exitCode(), 0);
    for (auto &p : wrong)
        p->waitForFinished(20000);
}

QTEST_GUILESS_MAIN(tst_Serve)
#include "tst_serve.moc"

// The address is taken: said, status 3, before any port is opened.
void tst_Serve::anAddressInUseIsSaid()
{
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    const QString listen = "127.0.0.1:" + QString::number(taken.serverPort());
    QProcess serve;
    serve.start(SENSORCTL_PATH, {"serve", "--port", "/dev/null/none", "--listen", listen});
    QVERIFY(serve.waitForFinished(10000));
    QCOMPARE(serve.exitCode(), 3);
    const QString err = QString::fromUtf8(serve.readAllStandardError());
    QVERIFY2(err.startsWith("serve: cannot listen on " + listen + ": address already in use"),
        qPrintable(err));
}

// Four connections opened and left idle (or a client that never sends its
// request) take workers, not the exporter: a scrape beside them is served.
// The landing page at / links the metrics; every station has its samples
// from the first scrape, an exchange or not.
void tst_Serve::idleClientsDoNotStallAScrape()
{
    SimProcess sim;
    QVERIFY(sim.start({}));
    const quint16 port = freeLoopbackPort();
    Process serve;
    serve->start(SENSORCTL_PATH,
        {"serve", "--port", QString::fromStdString(sim.device()), "--station", "1,7", "--listen",
            "127.0.0.1:" + QString::number(port)});
    QVERIFY(QTest::qWaitFor([&] { return !httpGet(port, "/").isNull(); }, 10000));
    const QByteArray first = httpGet(port, "/metrics");
    QVERIFY2(first.contains("sensor_up{station=\"7\"} 0"), first.constData());
    for (const char *status : {"ok", "timeout", "lost"})
        QVERIFY2(first.contains(
                     "sensor_exchanges_total{station=\"7\",status=\"" + QByteArray(status) + "\"}"),
            first.constData());
    QVERIFY2(first.contains("sensor_retries_total{station=\"7\"}"), first.constData());
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(idle.back()->waitForConnected(2000));
    }
    const QByteArray metrics = httpGet(port, "/metrics");
    QVERIFY2(metrics.contains("sensor_build_info"), metrics.constData());
    QVERIFY(httpGet(port, "/").contains("<a href=\"/metrics\">"));
}

// An IPv6 address is served (civetweb is built with IPv6 here).
void tst_Serve::anIpv6AddressIsServed()
{
    SimProcess sim;
    QVERIFY(sim.start({}));
    const QString listen = "[::1]:" + QString::number(freeLoopbackPort());
    Process serve;
    serve->start(SENSORCTL_PATH,
        {"serve", "--port", QString::fromStdString(sim.device()), "--interval", "200", "--listen",
            listen});
    QVERIFY(QTest::qWaitFor(
        [&] { return curlStatus({"http://" + listen + "/metrics"}) == 200; }, 10000));
    QProcess curl;
    curl.start("curl", {"-s", "-m", "10", "http://" + listen + "/metrics"});
    QVERIFY(curl.waitForFinished(15000));
    const QByteArray metrics = curl.readAllStandardOutput();
    QVERIFY2(metrics.contains("sensor_up{station=\"1\"}"), metrics.constData());
}

// The station takes 3 s to answer: while its exchange is under way, four
// scrapers at once each get the metrics.
void tst_Serve::scrapesDoNotWaitForTheBus()
{
    SimProcess sim;
    QVERIFY(sim.start({"--latency", "3000"}));
    const quint16 port = freeLoopbackPort();
    Process serve;
    serve->start(SENSORCTL_PATH,
        {"serve", "--port", QString::fromStdString(sim.device()), "--timeout", "5000", "--interval",
            "60000", "--listen", "127.0.0.1:" + QString::number(port)});
    QVERIFY(QTest::qWaitFor([&] { return sim.output().contains("RX "); }, 10000));
    std::vector<std::unique_ptr<QTcpSocket>> scrapers;
    for (int i = 0; i < 4; ++i) {
        scrapers.push_back(std::make_unique<QTcpSocket>());
        scrapers.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    for (auto &scraper : scrapers) {
        QVERIFY(scraper->waitForConnected(2000));
        scraper->write("GET /metrics HTTP/1.0\r\n\r\n");
    }
    for (auto &scraper : scrapers) {
        QByteArray response;
        while (scraper->waitForReadyRead(2000))
            response += scraper->readAll();
        QVERIFY2(response.startsWith("HTTP/1.1 200") || response.startsWith("HTTP/1.0 200"),
            response.left(200).constData());
        QVERIFY(response.contains("sensor_build_info"));
    }
    // The exchange was still under way: the simulator had not answered yet.
    QVERIFY2(!sim.output().contains("TX "), qPrintable(sim.output()));
}
