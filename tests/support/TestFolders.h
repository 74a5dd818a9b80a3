#pragma once

#include <QString>
#include <QTemporaryDir>

// Points the service's folders (per-user application data, machine-wide data, configuration)
// at a fresh temporary folder for this test process. Call before anything asks the DataStore.
class TestFolders
{
public:
    TestFolders();
    QString root() const { return m_dir.path(); }
    QString appDataRoot() const; // $XDG_DATA_HOME
    QString commonRoot() const;  // $DRAVIK_COMMON_APPDATA
    QString configRoot() const;  // $XDG_CONFIG_HOME

private:
    QTemporaryDir m_dir;
};
