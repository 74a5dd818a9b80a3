/*
 * Creates three subfolders of a temporary folder and exports their paths.
 */
#include "TestFolders.h"

#include <QDir>

TestFolders::TestFolders()
{
    QDir(m_dir.path()).mkpath(QStringLiteral("data"));
    QDir(m_dir.path()).mkpath(QStringLiteral("common"));
    QDir(m_dir.path()).mkpath(QStringLiteral("config"));
    // The variables outlive this object but the folders go with m_dir, so keep it alive while
    // anything uses these paths.
    qputenv("XDG_DATA_HOME", appDataRoot().toLocal8Bit());
    qputenv("DRAVIK_COMMON_APPDATA", commonRoot().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", configRoot().toLocal8Bit());
}

QString TestFolders::appDataRoot() const
{
    return m_dir.filePath(QStringLiteral("data"));
}

QString TestFolders::commonRoot() const
{
    return m_dir.filePath(QStringLiteral("common"));
}

QString TestFolders::configRoot() const
{
    return m_dir.filePath(QStringLiteral("config"));
}
