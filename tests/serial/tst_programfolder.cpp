// comm.set in a program folder whose name is not ASCII (传感器工具): start-up
// reads it and apply and save rewrites it. The test copies itself into such a
// folder and runs the copy, so the folder is the program's own, as it is for
// the window.
#include "fakecommport.h"
#include "fakeview.h"
#include "operations/mainlogic.h"
#include "operations/messages.h"
#include "serial/settingsfolder.h"
#include "serialqt/programfolder.h"

#include <QProcess>
#include <QtTest>

using namespace sensortool;

namespace {

const QString kFolderName = QString::fromUtf8("传感器工具");
constexpr const char *kChildVariable = "SENSORTOOL_PROGRAMFOLDER_CHILD";

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

} // namespace

class tst_ProgramFolder : public QObject
{
    Q_OBJECT
private slots:
    void commSetInAChineseFolder();
    void settingsFolderOfAnInstalledBuild_data();
    void settingsFolderOfAnInstalledBuild();
    void settingsFolderMakesTheUsersFolder();
};

void tst_ProgramFolder::commSetInAChineseFolder()
{
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        // The copy: the program folder as the window finds it.
        const std::filesystem::path folder = programFolder();
        QCOMPARE(QString::fromStdU16String(folder.filename().u16string()), kFolderName);
        QVERIFY(std::filesystem::is_regular_file(folder / "comm.set"));
        FakeCommPort port;
        FakeView view;
        MainLogic logic(port, view, folder);
        logic.post(Event::Load);
        QCOMPARE(int(logic.state().CommNum), 7);
        QCOMPARE(int(logic.state().CommRate), 14400);
        QCOMPARE(view.combo1, 6);
        QCOMPARE(view.combo2, 2);
        view.combo1 = 2;
        view.combo2 = 1;
        logic.post(Event::cmdComClick);
        QCOMPARE(view.messages.size(), std::size_t(1));
        QCOMPARE(view.messages[0].text, std::string(kSaved));
        return;
    }

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir base(dir.path());
    QVERIFY(base.mkdir(kFolderName));
    const QString folder = base.filePath(kFolderName);
    const QString copy
        = folder + "/" + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    {
        QFile commSet(folder + "/comm.set");
        QVERIFY(commSet.open(QIODevice::WriteOnly));
        commSet.write("7,14400\r\n");
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildVariable, "1");
    child.setProcessEnvironment(env);
    child.start(copy, {"commSetInAChineseFolder"});
    QVERIFY(child.waitForFinished(60000));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
        (child.readAllStandardOutput() + child.readAllStandardError()).constData());
    QCOMPARE(readAll(folder + "/comm.set"), QByteArray("3,9600\r\n"));
    QVERIFY(!QFile::exists(folder + "/comm.set.tmp"));
}

// Columns: the program's folder in a tree of installs and build trees, the
// environment ("-" for unset), and the folder its settings are in.
void tst_ProgramFolder::settingsFolderOfAnInstalledBuild_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("xdg");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("expected");
    QTest::newRow("build tree") << "build"
                                << "/cfg"
                                << "/home/op"
                                << "build";
    QTest::newRow("/usr, XDG_CONFIG_HOME") << "usr/bin"
                                           << "/cfg"
                                           << "/home/op"
                                           << "/cfg/sensortool";
    QTest::newRow("/usr, HOME") << "usr/bin"
                                << "-"
                                << "/home/op"
                                << "/home/op/.config/sensortool";
    QTest::newRow("installed under another prefix") << "opt/st/bin"
                                                    << "-"
                                                    << "/home/op"
                                                    << "/home/op/.config/sensortool";
    QTest::newRow("installed, reached through a link") << "bin"
                                                       << "-"
                                                       << "/home/op"
                                                       << "/home/op/.config/sensortool";
    QTest::newRow("installed, relative XDG ignored") << "usr/bin"
                                                     << "cfg"
                                                     << "/home/op"
                                                     << "/home/op/.config/sensortool";
    QTest::newRow("installed, no HOME") << "usr/bin"
                                        << "-"
                                        << "-"
                                        << "usr/bin";
    QTest::newRow("a folder named bin that is no install") << "copy/bin"
                                                           << "-"
                                                           << "/home/op"
                                                           << "copy/bin";
}

namespace {

// Installs under usr/ and opt/st/, a link bin -> usr/bin, a build tree and a
// copy of the programs in a folder named bin.
std::filesystem::path makeTree(const QTemporaryDir &dir)
{
    const std::filesystem::path root = dir.path().toStdString();
    for (const char *prefix : {"usr", "opt/st"}) {
        std::filesystem::create_directories(root / prefix / "bin");
        std::filesystem::create_directories(root / prefix / "share" / "applications");
        QFile desktop(QString::fromStdString(
            (root / prefix / "share" / "applications" / "sensortool.desktop").string()));
        desktop.open(QIODevice::WriteOnly);
    }
    std::filesystem::create_directories(root / "build");
    std::filesystem::create_directories(root / "copy" / "bin");
    // Windows needs a right to make links; its rows are skipped anyway.
    std::error_code ec;
    std::filesystem::create_directory_symlink(root / "usr" / "bin", root / "bin", ec);
    return root;
}

} // namespace

// A program in an install's bin folder, under any prefix, keeps its settings
// in the user's configuration folder; any other folder is its own.
void tst_ProgramFolder::settingsFolderOfAnInstalledBuild()
{
#ifdef Q_OS_WIN
    QSKIP("a Windows program keeps its settings in its own folder, installed or not");
#endif
    QFETCH(QString, program);
    QFETCH(QString, xdg);
    QFETCH(QString, home);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const std::filesystem::path root = makeTree(dir);
    const auto variable = [](const QString &v) {
        return v == "-" ? std::nullopt : std::optional<std::string>(v.toStdString());
    };
    const std::filesystem::path found
        = settingsFolderFor(root / program.toStdString(), variable(xdg), variable(home));
    const std::filesystem::path want = expected.startsWith('/')
        ? std::filesystem::path(expected.toStdString())
        : root / expected.toStdString();
    QCOMPARE(QString::fromStdString(found.string()), QString::fromStdString(want.string()));
}

// settingsFolder() itself, with this process's environment: the folder is
// made where it is missing. On Windows every program keeps its own folder.
void tst_ProgramFolder::settingsFolderMakesTheUsersFolder()
{
    QTemporaryDir dir;
    const std::filesystem::path root = makeTree(dir);
    const std::filesystem::path config = root / "config";
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.string()));
    const std::filesystem::path installed = root / "opt" / "st" / "bin";
#ifdef Q_OS_WIN
    QCOMPARE(settingsFolder(installed), installed);
#else
    QCOMPARE(settingsFolder(installed), config / "sensortool");
    QVERIFY(std::filesystem::is_directory(config / "sensortool"));
#endif
    QCOMPARE(settingsFolder(root / "build"), root / "build");
}

QTEST_GUILESS_MAIN(tst_ProgramFolder)
#include "tst_programfolder.moc"
