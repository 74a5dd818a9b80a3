#include "diagnostics/Logger.h"

#include "platform/Journal.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

namespace {
const char* const kLevelDebug = "DEBUG";
const char* const kLevelInfo = "INFO";
const char* const kLevelError = "ERROR";
const char* const kLogFolder = "log";
const char* const kFileDateFormat = "dd_MM_yyyy";
const char* const kFileSuffix = ".log";
const char* const kCollectMarker = "#LOG#";
const int kCollectDays = 5;

// The syslog priority that the journal reads from the start of a line on its stream.
const char* journalPrefix(const QString& level)
{
    if (level == QLatin1String(kLevelDebug))
        return "<7>";
    if (level == QLatin1String(kLevelError))
        return "<3>";
    return "<6>";
}
} // namespace

Logger* Logger::instance()
{
    static Logger* logger = new Logger();
    return logger;
}

Logger::Logger() : m_journal(platform::standardOutputIsJournal()) {}

QDateTime Logger::nowUtc() const
{
    return m_clock ? m_clock().toUTC() : QDateTime::currentDateTimeUtc();
}

void Logger::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

void Logger::setLineObserver(LineObserver observer)
{
    m_observer = std::move(observer);
}

void Logger::log(const QString& level, const QString& message)
{
    const QString line = QLatin1String("[") + nowUtc().toString(Qt::ISODate) + QLatin1String("] ") + level +
                         QLatin1String(": ") + message;

    QByteArray utf8 = line.toUtf8();
    if (m_journal)
        utf8.prepend(journalPrefix(level));
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);

    if (m_file) {
        QTextStream stream(m_file.get());
        stream.setCodec("UTF-8");
        stream << line << Qt::endl;
    }
    if (m_observer)
        m_observer(line);
}

QString Logger::logFilePath(const QDir& folder, int daysBack, bool create) const
{
    const QString logDir = folder.filePath(QLatin1String(kLogFolder));
    if (!QFileInfo(logDir).isDir()) {
        if (!create)
            return QString();
        QDir().mkpath(logDir);
    }
    const QString name =
        nowUtc().addDays(-daysBack).toString(QLatin1String(kFileDateFormat)) + QLatin1String(kFileSuffix);
    return QDir(logDir).filePath(name);
}

void Logger::openFile(const QString& path)
{
    m_file = std::make_unique<QFile>(path);
    m_file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}

void Logger::startLogging(const QDir& folder, const QString& appName)
{
    if (m_file)
        m_file->close();
    m_appName = appName;
    m_folders.append(folder);
    const QString path = logFilePath(folder, 0, true);
    openFile(path);
    logInfo(QLatin1String("Starting logging at ") + path);
}

QString Logger::collectLogs(int lineBudget)
{
    // The current file is closed while the files are read back and then reopened where it was,
    // so that lines logged after a report still reach the file.
    QString reopenPath;
    if (m_file) {
        reopenPath = m_file->fileName();
        m_file->close();
    }

    QString result = QLatin1String(kCollectMarker);
    int remaining = lineBudget;
    for (int day = 0; day < kCollectDays && remaining > 0; ++day) {
        for (int i = m_folders.size() - 1; i >= 1 && remaining > 0; --i) {
            const QString path = logFilePath(m_folders.at(i), day, false);
            if (path.isEmpty() || !QFileInfo::exists(path))
                continue;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
                continue;
            QTextStream in(&file);
            in.setCodec("UTF-8");
            int read = 0;
            QString line;
            while (read < remaining && in.readLineInto(&line)) {
                result += line;
                ++read;
            }
            remaining -= read;
        }
    }

    if (!reopenPath.isEmpty())
        openFile(reopenPath);
    return result;
}

QString Logger::appName() const
{
    return m_appName;
}

QString Logger::currentFilePath() const
{
    return m_file ? m_file->fileName() : QString();
}

void logDebug(QString message)
{
    Logger::instance()->log(QLatin1String(kLevelDebug), message);
}

void logInfo(QString message)
{
    Logger::instance()->log(QLatin1String(kLevelInfo), message);
}

void logError(QString message)
{
    Logger::instance()->log(QLatin1String(kLevelError), message);
}
