// A LogicRig whose port starts closed, with helpers for its comm.set.
#pragma once

#include "logicrig.h"
#include "serial/commsettings.h"

#include <QDir>

#include <fstream>
#include <iterator>
#include <string>

namespace sensortool {

// Reuses LogicRig, so the port has already been opened once when the constructor here starts.
struct SettingsRig : LogicRig
{
    SettingsRig()
    {
        // The port is closed before the two resets, so neither that first opening nor this closing
        // stays on record.
        port.setPortOpen(false);
        port.log.clear();
        port.openCount = 0;
    }
    std::filesystem::path folder() const { return QDir(dir.path()).filesystemAbsolutePath(); }
    void store(const std::string &content)
    {
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the next line runs.
        std::ofstream(folder() / kCommSetName, std::ios::binary) << content;
    }
    std::string stored() const
    {
        // A missing file reads as an empty string, just like an empty one.
        std::ifstream in(folder() / kCommSetName, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

} // namespace sensortool
