// serve --config as a whole program: a plant's buses on sensorsim's
// pseudo-terminals, each watched on its own, served together with their bus
// labels and one at a time at /probe; one pulled while the other goes on; the
// file read again on a hang-up; a bad file refused at the start.
#include "prometheusrig.h"
#include "sensorctlrun.h"
#include "simprocess.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace sensortool;

namespace {

// A sample's value in an exposition; -1 where it is not there.
double sample(const QByteArray &metrics, const QByteArray &series)
{
    for (const QByteArray &line : metrics.split('\n'))
        if (line.startsWith(series + " "))
            return line.mid(series.size() + 1).toDouble();
    return -1;
}

QByteArray okOf(const char *bus, int station)
{
    return QByteArray("sensor_exchanges_total{bus=\"") + bus + "\",station=\""
        + QByteArray::number(station) + "\",status=\"ok\"}";
}

void write(const QString &path, const QString &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}

QString busEntry(const QString &name, const SimProcess &sim, int station, int interval)
{
    return QString("  - name: %1\n    port: %2\n    interval: %3\n    timeout: 100\n"
                   "    stations: [{address: %4}]\n")
        .arg(name, QString::fromStdString(sim.device()))
        .arg(interval)
        .arg(station);
}

} // namespace

class tst_Plant : public QObject
{
    Q_OBJECT
private slots:
    void twoBusesOneSlowThenPulledTheOtherGoesOn();
    void aHangUpRestartsOnlyWhatChanged();
    void aBadFileIsRefusedNamingItsLine();
};

void tst_Plant::twoBusesOneSlowThenPulledTheOtherGoesOn()
{
    SimProcess hallSim, cellarSim;
    QVERIFY(hallSim.start({"--station", "1,2"}));
    QVERIFY(cellarSim.start({"--station", "5"}));
    QTemporaryDir dir;
    const quint16 port = freeLoopbackPort();
    const QString file = dir.filePath("serve.yml");
    write(file,
        QString("buses:\n  - name: hall\n    port: %1\n    interval: 200\n    timeout: 100\n"
                "    stations:\n      - address: 1\n        name: North wall\n"
                "      - address: 2\n      - address: 9\n        timeout: 600\n")
                .arg(QString::fromStdString(hallSim.device()))
            + busEntry("cellar", cellarSim, 5, 200) + QString("listen: 127.0.0.1:%1\n").arg(port));
    // Station 9 is silent: each of hall's ticks waits 600 ms for it, never
    // resting, while cellar's go on at 200 ms.
    Serve serve;
    serve.start({"--config", file, "--no-backoff"});
    // A tick's results are given at its end: hall's first after 1.2 s.
    QByteArray metrics = metricsHolding(
        port, "sensor_up{bus=\"hall\",name=\"North wall\",station=\"1\"} 1", 10000);
    QVERIFY2(metrics.contains("sensor_up{bus=\"hall\",station=\"2\"} 1"), metrics.constData());
    const QString complaint = promtoolComplaint(metrics);
    QVERIFY2(complaint.isEmpty(), qPrintable(complaint));

    // One bus at /probe; a bus that is not there, or none named, is refused.
    const QByteArray probe = httpGet(port, "/probe?bus=cellar");
    QVERIFY2(probe.contains("sensor_up{bus=\"cellar\",station=\"5\"} 1"), probe.constData());
    QVERIFY2(!probe.contains("bus=\"hall\""), probe.constData());
    QVERIFY(probe.contains("sensor_build_info{"));
    QVERIFY(httpGet(port, "/probe?bus=attic").isNull());
    QVERIFY(httpGet(port, "/probe").isNull());

    // The ticks cellar has in two seconds beside slow hall, and with hall pulled.
    const auto okIn2s = [&] {
        const double before = sample(httpGet(port, "/metrics"), okOf("cellar", 5));
        QTest::qWait(2000);
        return sample(httpGet(port, "/metrics"), okOf("cellar", 5)) - before;
    };
    const double bothUp = okIn2s();
    hallSim.stop();
    metricsHolding(port, "sensor_up{bus=\"hall\",station=\"2\"} 0", 10000);
    const double hallPulled = okIn2s();
    metrics = httpGet(port, "/metrics");
    // 10 ticks in 2 s, give or take the one at either end: 8 at least in
    // both (on one thread beside hall's 1.2 s ticks cellar would have 2).
    QVERIFY2(bothUp >= 8 && hallPulled >= 8,
        qPrintable(QString("cellar's ticks in 2 s: %1 beside slow hall, %2 with hall pulled")
                       .arg(bothUp)
                       .arg(hallPulled)));
    QCOMPARE(
        sample(metrics, "sensor_exchanges_total{bus=\"cellar\",station=\"5\",status=\"timeout\"}"),
        0.0);
    QCOMPARE(
        sample(metrics, "sensor_exchanges_total{bus=\"cellar\",station=\"5\",status=\"lost\"}"),
        0.0);
    QVERIFY(sample(metrics,
                "sensor_exchanges_total{bus=\"hall\",name=\"North wall\",station=\"1\",status="
                "\"lost\"}")
        > 0);
    // hall skips ticks for its slow station; cellar never does.
    QVERIFY2(!serve.err().contains("cellar: serve: tick"), qPrintable(serve.err()));
    QCOMPARE(serve.stop(), 0);
}

void tst_Plant::aHangUpRestartsOnlyWhatChanged()
{
    SimProcess hallSim, cellarSim, atticSim;
    QVERIFY(hallSim.start({"--station", "1"}));
    QVERIFY(cellarSim.start({"--station", "5"}));
    QVERIFY(atticSim.start({"--station", "7"}));
    QTemporaryDir dir;
    const quint16 port = freeLoopbackPort();
    const QString file = dir.filePath("serve.yml");
    const QString listen = QString("listen: 127.0.0.1:%1\n").arg(port);
    write(file,
        "buses:\n" + busEntry("hall", hallSim, 1, 100) + busEntry("cellar", cellarSim, 5, 100)
            + listen);
    Serve serve;
    serve.start({"--config", file});
    metricsHolding(port, okOf("cellar", 5) + " 5", 10000);

    // A bad file read again changes nothing.
    write(file, "buses:\n  - name: hall\n    port: [\n");
    serve.hangUp();
    QVERIFY(QTest::qWaitFor([&] { return serve.err().contains("go on as they were"); }, 5000));
    QVERIFY2(serve.err().contains("serve.yml line "), qPrintable(serve.err()));

    // cellar removed, attic added, hall as it was: hall's counts go on.
    const double hallBefore = sample(httpGet(port, "/metrics"), okOf("hall", 1));
    write(file,
        "# hall as it was\nbuses:\n" + busEntry("hall", hallSim, 1, 100)
            + busEntry("attic", atticSim, 7, 100) + listen);
    serve.hangUp();
    QByteArray metrics = metricsHolding(port, okOf("attic", 7) + " 2", 10000);
    QVERIFY2(!metrics.contains("bus=\"cellar\""), metrics.constData());
    QVERIFY2(sample(metrics, okOf("hall", 1)) > hallBefore, metrics.constData());
    QVERIFY2(
        serve.err().contains("1 buses added, 1 removed, 0 changed and started again, 1 going on"),
        qPrintable(serve.err()));

    // hall changed: started again, its counts afresh.
    write(file,
        "buses:\n" + busEntry("hall", hallSim, 1, 150) + busEntry("attic", atticSim, 7, 100)
            + listen);
    serve.hangUp();
    QVERIFY(QTest::qWaitFor([&] { return serve.err().contains("1 changed"); }, 5000));
    metrics = metricsHolding(port, okOf("hall", 1) + " 1", 10000);
    QVERIFY2(sample(metrics, okOf("hall", 1)) < hallBefore, metrics.constData());
    QCOMPARE(serve.stop(), 0);
}

void tst_Plant::aBadFileIsRefusedNamingItsLine()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("plant.yml");
    write(file, "buses:\n  - name: hall\n    port: /dev/null\n    baud: 96000\n");
    const Run run = sensorctl({"serve", "--config", file});
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(file + " line 4, baud: takes one of"), qPrintable(run.err));
    // What the file gives is not given on the command line as well.
    const Run both = sensorctl({"serve", "--config", file, "--station", "1"});
    QCOMPARE(both.status, 2);
    QVERIFY2(both.err.contains("--station goes in the file with --config"), qPrintable(both.err));
}

QTEST_GUILESS_MAIN(tst_Plant)
#include "tst_plant.moc"
