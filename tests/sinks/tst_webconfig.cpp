// serve's web configuration: the exporter toolkit's format as far as it is
// taken, what is refused, bcrypt checked against hashes libxcrypt made, and
// the basic authentication that checks a password one hash at a time.
#include "sinks/prometheus/basicauth.h"
#include "sinks/prometheus/passwordhash.h"
#include "sinks/prometheus/webconfig.h"

#include <QtTest>

#include <atomic>
#include <thread>

using namespace sensortool;

class tst_WebConfig : public QObject
{
    Q_OBJECT
private slots:
    void bcryptAsLibxcryptHashes_data();
    void bcryptAsLibxcryptHashes();
    void configurations_data();
    void configurations();
    void aCheckUnderWayRefusesOthersAtOnceButNotAKnownPair();
};

// One wrong password is being hashed (a slow hash that waits to be let go):
// another wrong one is refused at once, without a hash; the right one,
// remembered from before, is let in at once; an unknown user with that
// password is not. Once the check is free, a hash is computed again.
void tst_WebConfig::aCheckUnderWayRefusesOthersAtOnceButNotAKnownPair()
{
    std::atomic<int> hashes {0};
    std::atomic<bool> hashing {false};
    std::atomic<bool> release {false};
    BasicAuth auth({{"prometheus", "HASH"}}, [&](const std::string &password, const std::string &) {
        ++hashes;
        if (password == "slow") {
            hashing = true;
            while (!release)
                std::this_thread::yield();
        }
        return password == "right";
    });
    QVERIFY(auth.allows("prometheus", "right"));
    QCOMPARE(hashes.load(), 1);
    bool slowLetIn = true;
    std::thread slow([&] { slowLetIn = auth.allows("prometheus", "slow"); });
    QVERIFY(QTest::qWaitFor([&] { return hashing.load(); }, 5000));
    QVERIFY(!auth.allows("prometheus", "wrong"));
    QVERIFY(auth.allows("prometheus", "right"));
    QVERIFY(!auth.allows("grafana", "right"));
    QCOMPARE(hashes.load(), 2); // only the slow one's
    release = true;
    slow.join();
    QVERIFY(!slowLetIn);
    QVERIFY(!auth.allows("prometheus", "wrong"));
    QCOMPARE(hashes.load(), 3);
}

// Hashes made by libxcrypt's crypt(3) (Debian 12), the password given.
void tst_WebConfig::bcryptAsLibxcryptHashes_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("hash");
    QTest::newRow("secret, cost 4")
        << "secret"
        << "$2b$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";
    QTest::newRow("U*U") << "U*U"
                         << "$2b$04$abcdefghijklmnopqrstuuCFaEytnzrfaPZJKbS76hh9vqd9r8v2S";
    QTest::newRow("the empty password")
        << ""
        << "$2b$04$abcdefghijklmnopqrstuubyCG3zY1GIXMyxfivm.ClDiInHzxjiq";
    QTest::newRow("past 72 bytes: the rest does not count")
        << "a much longer password that goes on and on past seventy-two bytes for sure, yes indeed"
        << "$2b$04$abcdefghijklmnopqrstuuzfpbuaEecwDaL18o/KjgAHjeuEj3XoO";
}

void tst_WebConfig::bcryptAsLibxcryptHashes()
{
    if (!bcryptAvailable())
        QSKIP("this build has no bcrypt (Windows): serve refuses basic_auth_users");
    QFETCH(QString, password);
    QFETCH(QString, hash);
    QVERIFY(bcryptMatches(password.toStdString(), hash.toStdString()));
    QVERIFY(!bcryptMatches("x" + password.toStdString(), hash.toStdString()));
    QVERIFY(!bcryptMatches(password.toStdString(), hash.left(59).toStdString() + "."));
    // Another method's hash of the very password (MD5-crypt of "secret", which
    // crypt itself would match), and a NUL that would cut the password short.
    QVERIFY(!bcryptMatches("secret", "$1$abcdefgh$cHJi5PXp/ki/ktXzqlk6I1"));
    QVERIFY(
        !bcryptMatches(password.toStdString() + std::string(1, '\0') + "x", hash.toStdString()));
}

// Columns: the file, whether it is taken, the users, the certificate (as
// resolved in the folder /etc/sensorctl), or the refusal's words.
void tst_WebConfig::configurations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QStringList>("users");
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("refusal");
    const QString hash = "$2y$10$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";
    QTest::newRow("users and TLS, comments and quotes")
        << "# serve\ntls_server_config:\n  cert_file: serve.crt\n  key_file: '/keys/serve.key'\n"
           "basic_auth_users:\n  prometheus: \""
            + hash + "\"\n  grafana: " + hash + "\n"
        << true << QStringList {"grafana", "prometheus"} << "/etc/sensorctl/serve.crt"
        << "";
    // It would serve /metrics open while seeming to guard it.
    QTest::newRow("empty: no users, no TLS") << "" << false << QStringList {} << ""
                                             << "gives neither basic_auth_users nor";
    QTest::newRow("only comments") << "# users to come\n---\n"
                                   << false << QStringList {} << ""
                                   << "so /metrics would be served open";
    // Hashes that can never match, or cost too much to check, named by line.
    const auto user = [](const QString &hashText) {
        return "basic_auth_users:\n  prometheus: " + hashText + "\n";
    };
    QTest::newRow("cost 99") << user(QString(hash).replace(4, 2, "99")) << false << QStringList {}
                             << ""
                             << "line 2: the password of prometheus has cost 99";
    QTest::newRow("cost 15, past the most taken")
        << user(QString(hash).replace(4, 2, "15")) << false << QStringList {} << ""
        << "has cost 15: serve takes 4 to 14";
    QTest::newRow("$2x$") << user(QString(hash).replace(2, 1, "x")) << false << QStringList {} << ""
                          << "is a $2x$ hash, which bcrypt does not check";
    QTest::newRow("a salt bcrypt never writes")
        << user(QString(hash).replace(20, 1, "*")) << false << QStringList {} << ""
        << "has * in its salt or hash";
    QTest::newRow("cost 13: taken, and said")
        << user(QString(hash).replace(4, 2, "13")) << true << QStringList {"prometheus"} << ""
        << "line 2: the hash of prometheus has cost 13, above the usual 10 to 12";
    QTest::newRow("a password in the clear")
        << "basic_auth_users:\n  prometheus: hunter2\n"
        << false << QStringList {} << ""
        << "line 2: the password of prometheus must be a bcrypt hash";
    QTest::newRow("a setting not taken")
        << "tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: "
           "RequireAndVerifyClientCert\n"
        << false << QStringList {} << ""
        << "line 4: tls_server_config.client_auth_type";
    QTest::newRow("http_server_config") << "http_server_config:\n  http2: false\n"
                                        << false << QStringList {} << ""
                                        << "line 1: http_server_config";
    QTest::newRow("a certificate without its key") << "tls_server_config:\n  cert_file: a\n"
                                                   << false << QStringList {} << ""
                                                   << "needs both cert_file and key_file";
}

void tst_WebConfig::configurations()
{
    QFETCH(QString, text);
    QFETCH(bool, taken);
    QFETCH(QStringList, users);
    QFETCH(QString, cert);
    QFETCH(QString, refusal);
    WebConfig config;
    std::string error;
    QCOMPARE(parseWebConfig(text.toStdString(), "/etc/sensorctl", config, error), taken);
    if (!taken) {
        QVERIFY2(QString::fromStdString(error).startsWith(refusal)
                || QString::fromStdString(error).contains(refusal),
            error.c_str());
        return;
    }
    QCOMPARE(config.notes.empty(), refusal.isEmpty());
    if (!config.notes.empty())
        QVERIFY2(
            QString::fromStdString(config.notes[0]).startsWith(refusal), config.notes[0].c_str());
    QStringList names;
    for (const auto &[name, hashOf] : config.users)
        names << QString::fromStdString(name);
    QCOMPARE(names, users);
    // Joined in the platform's own way: compared with '/' throughout.
    QCOMPARE(QDir::fromNativeSeparators(QString::fromStdString(config.certFile)), cert);
    if (config.tls())
        QCOMPARE(QDir::fromNativeSeparators(QString::fromStdString(config.keyFile)),
            QString("/keys/serve.key"));
}

QTEST_GUILESS_MAIN(tst_WebConfig)
#include "tst_webconfig.moc"
