// poll's log files in a folder of their own: what an existing file gets under
// each policy, a torn last line, a file that is no poll log, the change to a
// new file when the pattern's name changes, and a row that cannot be written
// whole.
#include "sinks/csv/csvlog.h"
#include "sinks/log/polllog.h"

#include <QtTest>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

using namespace sensortool;

namespace {

const QString kHeader = QString::fromLatin1(kCsvHeader) + "\n";

using Stamps = QList<QPair<int, int>>; // day, hour

std::tm day(int mday, int hour = 12)
{
    std::tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = mday;
    t.tm_hour = hour;
    return t;
}

QString contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString("(none)");
}

void put(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

#ifdef Q_OS_UNIX
// A write under a file-size limit of `bytes`, which stands for a disk that fills.
bool writeUnderLimit(PollLog &log, const std::string &row, std::size_t bytes, std::string &error)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit limit = old;
    limit.rlim_cur = rlim_t(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool written = log.write(row, day(17), error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    return written;
}
#endif

} // namespace

class tst_PollLog : public QObject
{
    Q_OBJECT
private slots:
    void anExistingFileUnderEachPolicy_data();
    void anExistingFileUnderEachPolicy();
    void aNewFileWhenTheNameChanges();
    void aRowIsWrittenWholeOrNotAtAll();
    void theCalendar_data();
    void theCalendar();
    void anotherProgramCutsTheLog();
    void aFileThatFailedIsWrittenAgain();
    void aConversionStaysInOneName_data();
    void aConversionStaysInOneName();
    void aPlantedLinkIsNotFollowed();
};

// Columns: the pattern, the zone's name, the file's name. What a conversion
// gives never makes a folder; the pattern's own separators do.
void tst_PollLog::aConversionStaysInOneName_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("name");
    QTest::newRow("a zone named to climb a folder (TZ='<AB/../..>3')") << "bus-%Z.csv"
                                                                       << "AB/../.."
                                                                       << "bus-AB-..-...csv";
    QTest::newRow("%x's slashes") << "bus-%x.csv"
                                  << "CET"
                                  << "bus-12-17-26.csv";
    QTest::newRow("the pattern's own folders") << "logs/%Y/%m/bus.csv"
                                               << "CET"
                                               << "logs/2026/12/bus.csv";
}

void tst_PollLog::aConversionStaysInOneName()
{
    QFETCH(QString, pattern);
    QFETCH(QString, zone);
    QFETCH(QString, name);
    QCOMPARE(QString::fromStdString(
                 logFileName(pattern.toStdString(), LogStamp(day(17), 3600, zone.toStdString()))),
        name);
}

// A link planted where the log goes, in a folder others may write: with
// --overwrite a root poll replaced the file it named, and a dangling one made
// a file elsewhere. The log is refused, the file named left as it was, and
// nothing made where a dangling link points.
void tst_PollLog::aPlantedLinkIsNotFollowed()
{
#ifdef Q_OS_UNIX
    QTemporaryDir dir;
    put(dir.filePath("victim"), "not a log\n");
    QVERIFY(QFile::link(dir.filePath("victim"), dir.filePath("bus.csv")));
    QVERIFY(QFile::link(dir.filePath("elsewhere"), dir.filePath("new.csv")));
    for (const char *name : {"bus.csv", "new.csv"}) {
        PollLog log(dir.filePath(name).toStdString(), {false, true});
        std::string error;
        QVERIFY(!log.start(LogStamp(day(17)), error));
        QVERIFY2(QString::fromStdString(error).contains("is a symbolic link"), error.c_str());
    }
    QCOMPARE(contents(dir.filePath("victim")), QString("not a log\n"));
    QVERIFY(!QFile::exists(dir.filePath("elsewhere")));
#else
    QSKIP("symbolic links need privileges on Windows");
#endif
}

// Columns: what the file holds before (null: no file), append, overwrite,
// whether the log starts, what the file holds after one row, a word of the
// refusal, and whether the log is of JSON lines.
void tst_PollLog::anExistingFileUnderEachPolicy_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("append");
    QTest::addColumn<bool>("overwrite");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("jsonLines");
    const QByteArray log = kHeader.toUtf8() + "t0,1,101.32,25.30,50.00,ok\n";
    const QByteArray lines = "{\"humidity_pct\":50.00,\"station\":1}\n";
    QTest::newRow("no file: made, with the header")
        << QByteArray() << false << false << true << kHeader + "row\n"
        << "" << false;
    QTest::newRow("an empty file: as a new one")
        << QByteArray("") << false << false << true << kHeader + "row\n"
        << "" << false;
    QTest::newRow("a log, nothing asked: refused, untouched")
        << log << false << false << false << QString::fromUtf8(log) << "--append" << false;
    QTest::newRow("a log, --append: under its header")
        << log << true << false << true << QString::fromUtf8(log) + "row\n"
        << "" << false;
    QTest::newRow("a log with a torn last line, --append: cut back to the last whole row")
        << log + "t1,1,101.3" << true << false << true << QString::fromUtf8(log) + "row\n"
        << "" << false;
    QTest::newRow("only the header, its end torn off, --append: the end written first")
        << kHeader.trimmed().toUtf8() << true << false << true << kHeader + "row\n"
        << "" << false;
    QTest::newRow("a log with a byte-order mark and CR LF, --append")
        << "\xEF\xBB\xBF" + kHeader.trimmed().toUtf8() + "\r\n"
        << true << false << true << "\xEF\xBB\xBF" + kHeader.trimmed() + "\r\nrow\n"
        << "" << false;
    QTest::newRow("no poll log, --append: refused, untouched")
        << QByteArray("name,value\na,1\n") << true << false << false << "name,value\na,1\n"
        << "not a log of poll's" << false;
    QTest::newRow("no poll log, --overwrite: replaced")
        << QByteArray("name,value\na,1\n") << false << true << true << kHeader + "row\n"
        << "" << false;
    QTest::newRow("JSON lines: no header") << QByteArray() << false << false << true << "row\n"
                                           << "" << true;
    QTest::newRow("JSON lines, --append: a torn line cut back")
        << lines + "{\"humidity_pct\":5" << true << false << true
        << QString::fromUtf8(lines) + "row\n"
        << "" << true;
    QTest::newRow("JSON lines, --append, the only line torn: cut back to nothing")
        << QByteArray("{\"humidity_pct\":5") << true << false << true << "row\n"
        << "" << true;
    QTest::newRow("a CSV log to a JSON one, --append: refused, untouched")
        << log << true << false << false << QString::fromUtf8(log) << "not a log of poll's" << true;
}

void tst_PollLog::anExistingFileUnderEachPolicy()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, append);
    QFETCH(bool, overwrite);
    QFETCH(bool, starts);
    QFETCH(QString, after);
    QFETCH(QString, refusal);
    QFETCH(bool, jsonLines);
    QTemporaryDir dir;
    const QString path = dir.filePath("log.csv");
    if (!before.isNull())
        put(path, before);
    PollLog log(path.toStdString(), {append, overwrite},
        jsonLines ? PollLog::Kind::JsonLines : PollLog::Kind::Csv);
    std::string error;
    QCOMPARE(log.start(day(17), error), starts);
    if (starts)
        QVERIFY2(log.write("row", day(17), error), error.c_str());
    else
        QVERIFY2(QString::fromStdString(error).contains(refusal), error.c_str());
    QCOMPARE(contents(path), after);
}

// Rows across midnight into bus-%Y-%m-%d.csv: each day's file with its
// header and its own rows, none lost or doubled.
void tst_PollLog::aNewFileWhenTheNameChanges()
{
    QTemporaryDir dir;
    PollLog log(dir.filePath("bus-%Y-%m-%d.csv").toStdString(), {});
    std::string error;
    QVERIFY(log.start(day(17, 23), error));
    QVERIFY(log.write("a", day(17, 23), error));
    QVERIFY(log.write("b", day(17, 23), error));
    QVERIFY(log.write("c", day(18, 0), error));
    QVERIFY(log.write("d", day(18, 0), error));
    QCOMPARE(contents(dir.filePath("bus-2026-12-17.csv")), kHeader + "a\nb\n");
    QCOMPARE(contents(dir.filePath("bus-2026-12-18.csv")), kHeader + "c\nd\n");
    QCOMPARE(QString::fromStdString(log.fileName()), dir.filePath("bus-2026-12-18.csv"));
    QCOMPARE(QString::fromStdString(logFileName("plain.csv", day(1))), QString("plain.csv"));
}

// A file-size limit a few bytes past the header stands for a disk that
// fills in the middle of a row: the part written is taken back out.
void tst_PollLog::aRowIsWrittenWholeOrNotAtAll()
{
#ifdef Q_OS_UNIX
    QTemporaryDir dir;
    const QString path = dir.filePath("log.csv");
    PollLog log(path.toStdString(), {});
    std::string error;
    QVERIFY(log.start(day(17), error));
    QVERIFY(log.write("t0,1,101.32,25.30,50.00,ok", day(17), error));
    const QString whole = contents(path);
    QVERIFY(!writeUnderLimit(log, "t1,1,101.32,25.30,50.00,ok", whole.size() + 10, error));
    QVERIFY2(!error.empty(), "no reason given");
    QCOMPARE(contents(path), whole);
#else
    QSKIP("the file-size limit that stands for a full disk is a Unix one");
#endif
}

// Columns: the pattern, --append, the rows with the hour each is stamped at
// (on 17 and 18 December), the files and what each holds at the end, and
// the note the log gave (empty: none).
void tst_PollLog::theCalendar_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("append");
    QTest::addColumn<Stamps>("rows");
    QTest::addColumn<QStringList>("files"); // name=rows, in the order written
    QTest::addColumn<QString>("note");
    using R = Stamps;
    QTest::newRow("folders made as the names need them")
        << "logs/%Y/%m/bus-%d.csv" << false << R {{17, 23}, {18, 0}}
        << QStringList {"logs/2026/12/bus-17.csv=0", "logs/2026/12/bus-18.csv=1"} << "";
    QTest::newRow("a ring of hours: the file come round begun afresh")
        << "bus-%H.csv" << false << R {{17, 10}, {17, 11}, {18, 10}}
        << QStringList {"bus-10.csv=2", "bus-11.csv=1"} << "bus-10.csv came round again";
    QTest::newRow("a ring with --append: added to")
        << "bus-%H.csv" << true << R {{17, 10}, {17, 11}, {18, 10}}
        << QStringList {"bus-10.csv=0,2", "bus-11.csv=1"} << "";
    QTest::newRow("%z and %Z from the stamp") << "bus-%Y%m%d%z-%Z.csv" << false << R {{17, 9}}
                                              << QStringList {"bus-20261217+0100-CET.csv=0"} << "";
}

void tst_PollLog::theCalendar()
{
    QFETCH(QString, pattern);
    QFETCH(bool, append);
    QFETCH(Stamps, rows);
    QFETCH(QStringList, files);
    QFETCH(QString, note);
    QTemporaryDir dir;
    QVERIFY(QDir::setCurrent(dir.path()));
    PollLog log(pattern.toStdString(), {append, false});
    QStringList notes;
    log.setOnNote([&](const std::string &text) { notes << QString::fromStdString(text); });
    std::string error;
    const auto stamp
        = [&](int i) { return LogStamp(day(rows[i].first, rows[i].second), 3600, "CET"); };
    QVERIFY2(log.start(stamp(0), error), error.c_str());
    for (int i = 0; i < rows.size(); ++i)
        QVERIFY2(log.write(QString::number(i).toStdString(), stamp(i), error), error.c_str());
    for (const QString &file : files) {
        const QString name = file.section('=', 0, 0);
        QString expected = kHeader;
        for (const QString &row : file.section('=', 1).split(','))
            expected += row + "\n";
        QCOMPARE(contents(dir.filePath(name)), expected);
    }
    QCOMPARE(notes.join('\n').contains(note), true);
    QCOMPARE(notes.isEmpty(), note.isEmpty());
    QVERIFY(QDir::setCurrent(QDir::tempPath()));
}

// logrotate's copytruncate cuts the file to nothing under the running poll:
// the next rows go to the new start, with no hole of NUL bytes before them.
void tst_PollLog::anotherProgramCutsTheLog()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("log.csv");
    PollLog log(path.toStdString(), {});
    std::string error;
    QVERIFY(log.start(day(17), error));
    for (int i = 0; i < 20; ++i)
        QVERIFY(log.write("t0,1,101.32,25.30,50.00,ok", day(17), error));
    QVERIFY(QFile::resize(path, 0));
    QVERIFY(log.write("t1,1,101.32,25.30,50.00,ok", day(17), error));
    QCOMPARE(contents(path), QString("t1,1,101.32,25.30,50.00,ok\n"));
}

// A file that failed (the disk full) takes rows again once it can: the
// rows go on under the one header.
void tst_PollLog::aFileThatFailedIsWrittenAgain()
{
#ifdef Q_OS_UNIX
    QTemporaryDir dir;
    const QString path = dir.filePath("log.csv");
    PollLog log(path.toStdString(), {});
    std::string error;
    QVERIFY(log.start(day(17), error));
    QVERIFY(log.write("a", day(17), error));
    QVERIFY(!writeUnderLimit(log, "b", contents(path).size(), error));
    QVERIFY2(log.write("c", day(17), error), error.c_str());
    QCOMPARE(contents(path), kHeader + "a\nc\n");
#else
    QSKIP("the file-size limit that stands for a full disk is a Unix one");
#endif
}

QTEST_APPLESS_MAIN(tst_PollLog)
#include "tst_polllog.moc"
