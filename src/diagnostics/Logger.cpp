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
const qint64 kFileSizeCap = 50 * 1024 * 1024;
const char* const kFileFull =
    "Logger: the log file %1 has reached its size limit of %2 bytes; no more lines go to it today";

// Control characters (C0, DEL, C1) in a message are written as escapes, so that every message stays
// one line and cannot carry terminal sequences: line feed, carriage return and tab as \n, \r and
// \t, the others as \x and two hex digits. Everything else, backslashes included, is kept as is.
QString escapeControls(const QString& text)
{
    const auto isControl = [](ushort u) { return u < 0x20 || (u >= 0x7f && u <= 0x9f); };
    int i = 0;
    while (i < text.size() && !isControl(text.at(i).unicode()))
        ++i;
    if (i == text.size())
        return text;

    QString out = text.left(i);
    out.reserve(text.size() + 16);
    for (; i < text.size(); ++i) {
        const ushort u = text.at(i).unicode();
        if (!isControl(u)) {
            out += text.at(i);
        } else if (u == '\n') {
            out += QLatin1String("\\n");
        } else if (u == '\r') {
            out += QLatin1String("\\r");
        } else if (u == '\t') {
            out += QLatin1String("\\t");
        } else {
            out += QLatin1String("\\x") + QString::number(u, 16).rightJustified(2, QLatin1Char('0'));
        }
    }
    return out;
}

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

Logger::Logger() : m_journal(platform::standardOutputIsJournal()), m_fileSizeCap(kFileSizeCap) {}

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

void Logger::setFileSizeCap(qint64 bytes)
{
    m_fileSizeCap = bytes > 0 ? bytes : kFileSizeCap;
}

QString Logger::formatLine(const QString& level, const QString& message) const
{
    return QLatin1String("[") + nowUtc().toString(Qt::ISODate) + QLatin1String("] ") + level +
           QLatin1String(": ") + escapeControls(message);
}

void Logger::writeOut(const QString& level, const QString& line)
{
    QByteArray utf8 = line.toUtf8();
    if (m_journal)
        utf8.prepend(journalPrefix(level));
    utf8.append('\n');
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fflush(stdout);
    if (m_observer)
        m_observer(line);
}

void Logger::appendToFile(const QByteArray& bytes)
{
    m_file->write(bytes);
    m_file->flush();
    m_fileBytes += bytes.size();
}

void Logger::log(const QString& level, const QString& message)
{
    const QString line = formatLine(level, message);
    writeOut(level, line);

    if (!m_file || m_fileFull)
        return;
    const QByteArray bytes = line.toUtf8() + '\n';
    if (m_fileBytes + bytes.size() > m_fileSizeCap) {
        // The day's file takes one last line that says so; standard output carries on.
        m_fileFull = true;
        const QString full =
            formatLine(QLatin1String(kLevelError),
                       QString::fromLatin1(kFileFull).arg(m_file->fileName()).arg(m_fileSizeCap));
        writeOut(QLatin1String(kLevelError), full);
        appendToFile(full.toUtf8() + '\n');
        return;
    }
    appendToFile(bytes);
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
    // A file that reached its cap earlier today (before a restart) stays full.
    m_fileBytes = m_file->size();
    m_fileFull = m_fileBytes >= m_fileSizeCap;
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
