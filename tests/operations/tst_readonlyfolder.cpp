// apply and save into a program folder that cannot be written: the old
// comm.set stays byte for byte and the operator is told.
#include "operations/messages.h"
#include "settingsrig.h"

#include <QtTest>

#include <cstdlib>
#include <unistd.h>

using namespace sensortool;

class tst_ReadOnlyFolder : public QObject
{
    Q_OBJECT
private slots:
    void saveIntoAFolderThatCannotBeWritten();
};

// Root ignores file permissions, so as root this runs itself again as an
// unprivileged user against a folder it may read but not write.
void tst_ReadOnlyFolder::saveIntoAFolderThatCannotBeWritten()
{
    const std::string original = "4,19200\r\n";
    if (const char *folder = std::getenv("SENSORTOOL_READONLY_DIR")) {
        FakeCommPort port;
        FakeView view;
        MainLogic logic(port, view, folder);
        logic.post(Event::Load);
        view.combo1 = 6;
        view.combo2 = 1;
        logic.post(Event::cmdComClick);
        QCOMPARE(view.messages.size(), std::size_t(1));
        QCOMPARE(view.messages[0].text, std::string(kSaveFailed));
        QCOMPARE(view.messages[0].title, std::string(kSavedTitle));
        QCOMPARE(view.messages[0].icon, MessageIcon::Warning);
        QVERIFY(logic.state().PortReady);
        return;
    }
    SettingsRig rig;
    rig.store(original);
    if (::geteuid() == 0) {
        std::filesystem::permissions(rig.folder(), std::filesystem::perms(0755));
        // The build folder may be closed to that user: run a copy from a folder it can reach.
        QTemporaryDir binDir(QDir::tempPath() + "/sensortool-test-XXXXXX");
        const QString copy = binDir.filePath("tst_readonlyfolder");
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        std::filesystem::permissions(binDir.path().toStdString(), std::filesystem::perms(0755));
        std::filesystem::permissions(copy.toStdString(), std::filesystem::perms(0755));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SENSORTOOL_READONLY_DIR", rig.dir.path());
        child.setProcessEnvironment(env);
        child.setWorkingDirectory(binDir.path());
        child.start("setpriv",
            {"--reuid=65534", "--regid=65534", "--clear-groups", copy,
                "saveIntoAFolderThatCannotBeWritten"});
        QVERIFY(child.waitForFinished(30000));
        QVERIFY2(child.exitCode() == 0,
            (child.readAllStandardOutput() + child.readAllStandardError()).constData());
    } else {
        std::filesystem::permissions(rig.folder(), std::filesystem::perms(0555));
        qputenv("SENSORTOOL_READONLY_DIR", rig.dir.path().toLocal8Bit());
        saveIntoAFolderThatCannotBeWritten();
        qunsetenv("SENSORTOOL_READONLY_DIR");
        std::filesystem::permissions(rig.folder(), std::filesystem::perms(0755));
    }
    QCOMPARE(rig.stored(), original);
    QVERIFY(!std::filesystem::exists(rig.folder() / "comm.set.tmp"));
}

QTEST_GUILESS_MAIN(tst_ReadOnlyFolder)
#include "tst_readonlyfolder.moc"
