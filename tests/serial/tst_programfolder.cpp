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

void tst_ProgramFolder::settingsFolderOfAnInstalledBuild_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("xdg"); // "-" for unset
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("expected");
    QTest::newRow("build tree") << "build"
                                << "/cfg"
                                << "/home/op"
                                << "build";
    QTest::newRow("installed, XDG_CONFIG_HOME") << "bin"
                                                << "/cfg"
                                                << "/home/op"
                                                << "/cfg/sensortool";
    QTest::newRow("installed, HOME") << "bin"
                                     << "-"
                                     << "/home/op"
                                     << "/home/op/.config/sensortool";
    QTest::newRow("installed, relative XDG ignored") << "bin"
                                                     << "cfg"
                                                     << "/home/op"
                                                     << "/home/op/.config/sensortool";
    QTest::newRow("installed, no HOME") << "bin"
                                        << "-"
                                        << "-"
                                        << "bin";
}

// A program in the install's bin folder (reached by another path, too) keeps
// its settings in the user's configuration folder; any other folder is its own.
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
    const std::filesystem::path root = dir.path().toStdString();
    std::filesystem::create_directories(root / "usr" / "bin");
    std::filesystem::create_directories(root / "build");
    std::filesystem::create_directory_symlink(root / "usr" / "bin", root / "bin");
    const auto variable = [](const QString &v) {
        return v == "-" ? std::nullopt : std::optional<std::string>(v.toStdString());
    };
    const std::filesystem::path found = settingsFolderFor(
        root / program.toStdString(), root / "usr" / "bin", variable(xdg), variable(home));
    const std::filesystem::path want = expected.startsWith('/')
        ? std::filesystem::path(expected.toStdString())
        : root / expected.toStdString();
    QCOMPARE(QString::fromStdString(found.string()), QString::fromStdString(want.string()));
}

QTEST_GUILESS_MAIN(tst_ProgramFolder)
#include "tst_programfolder.moc"
