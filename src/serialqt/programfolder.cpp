/*
 * Asks Qt for the executable's directory, so a QCoreApplication must already exist.
 */
#include "serialqt/programfolder.h"

#include <QCoreApplication>
#include <QDir>

namespace sensortool {

std::filesystem::path programFolder()
{
    return QDir(QCoreApplication::applicationDirPath()).filesystemAbsolutePath();
}

} // namespace sensortool
