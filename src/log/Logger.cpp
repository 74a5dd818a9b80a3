#include "log/Logger.h"

#include <QFile>
#include <QFileInfo>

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
// A report reads at most this much text from the ends of the log files.
const qint64 kCollectByteLimit = 256 * 1024;
const qint64 kTailChunk = 16 * 1024;
const int kRetentionDays = 14;
const char* const kStartingLogging = "Starting logging at ";
const char* const kCouldNotRemove = "Logger: could not remove the old log file %1: %2";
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

// The UTC time as Qt::ISODate writes it ("2016-05-14T09:03:27Z"), without Qt's cost: it formats
// each field with a formatted print. Years outside four digits are left to Qt.
QString isoSeconds(const QDateTime& utc)
{
    const QDate date = utc.date();
    const QTime time = utc.time();
    if (!date.isValid() || date.year() < 1 || date.year() > 9999)
        return utc.toString(Qt::ISODate);
    char text[20];
    const auto put = [&text](int at, int value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            text[at + i] = char('0' + value % 10);
    };
    put(0, date.year(), 4);
    text[4] = '-';
    put(5, date.month(), 2);
    text[7] = '-';
    put(8, date.day(), 2);
    text[10] = 'T';
    put(11, time.hour(), 2);
    text[13] = ':';
    put(14, time.minute(), 2);
    text[16] = ':';
    put(17, time.second(), 2);
    text[19] = 'Z';
    return QString::fromLatin1(text, int(sizeof text));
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

Logger::Logger() : m_fileSizeCap(kFileSizeCap) {}

QDateTime Logger::nowUtc() const
{
    return m_clock ? m_clock().toUTC() : QDateTime::currentDateTimeUtc();
}

void Logger::setClock(Clock clock)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_clock = std::move(clock);
}

void Logger::setJournalOutput(bool journal)
{
    m_journal = journal;
}

void Logger::setLineObserver(LineObserver observer)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_observer = std::move(observer);
}

void Logger::setFileSizeCap(qint64 bytes)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_fileSizeCap = bytes > 0 ? bytes : kFileSizeCap;
}

QString Logger::formatLine(const QDateTime& now, const QString& level, const QString& message) const
{
    const qint64 second = now.toSecsSinceEpoch();
    if (second != m_stampSecond) {
        m_stampSecond = second;
        m_stampText = isoSeconds(now);
    }
    return QLatin1String("[") + m_stampText + QLatin1String("] ") + level + QLatin1String(": ") +
           escapeControls(message);
}

void Logger::writeOut(const QString& level, const QString& line, const QByteArray& bytes)
{
    // Both parts go into stdio's buffer; the flush writes them as one line.
    if (m_journal)
        std::fputs(journalPrefix(level), stdout);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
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
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const QDateTime now = nowUtc();
    // The first line of a new UTC day opens that day's file.
    if (m_file && now.date() != m_fileDate)
        rollOver(now.date());

    const QString line = formatLine(now, level, message);
    const QByteArray bytes = line.toUtf8() + '\n';
    writeOut(level, line, bytes);

    if (!m_file || m_fileFull)
        return;
    if (m_fileBytes + bytes.size() > m_fileSizeCap) {
        // The day's file takes one last line that says so; standard output carries on.
        m_fileFull = true;
        const QString full =
            formatLine(now, QLatin1String(kLevelError),
                       QString::fromLatin1(kFileFull).arg(m_file->fileName()).arg(m_fileSizeCap));
        const QByteArray fullBytes = full.toUtf8() + '\n';
        writeOut(QLatin1String(kLevelError), full, fullBytes);
        appendToFile(fullBytes);
        return;
    }
    appendToFile(bytes);
}

QString Logger::logFilePath(const QDir& folder, const QDate& date, bool create) const
{
    const QString logDir = folder.filePath(QLatin1String(kLogFolder));
    if (!QFileInfo(logDir).isDir()) {
        if (!create)
            return QString();
        QDir().mkpath(logDir);
    }
    return QDir(logDir).filePath(date.toString(QLatin1String(kFileDateFormat)) + QLatin1String(kFileSuffix));
}

void Logger::openFile(const QDate& date)
{
    m_fileDate = date;
    m_file = std::make_unique<QFile>(logFilePath(m_currentFolder, date, true));
    // The files name users, clients and servers: only the service's own account reads them. A log
    // that is a link to something else than a file (the null device, where runs should not keep
    // their lines) is written as it is: its modes are not the log's to change.
    if (m_file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text) &&
        QFileInfo(m_file->fileName()).isFile())
        m_file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A file that reached its cap earlier today (before a restart) stays full.
    m_fileBytes = m_file->size();
    m_fileFull = m_fileBytes >= m_fileSizeCap;
}

void Logger::rollOver(const QDate& today)
{
    m_file->close();
    openFile(today);
    removeOldFiles(today);
}

void Logger::removeOldFiles(const QDate& today)
{
    const QDate oldestKept = today.addDays(-kRetentionDays);
    for (const QDir& folder : qAsConst(m_folders)) {
        const QDir logDir(folder.filePath(QLatin1String(kLogFolder)));
        if (!logDir.exists())
            continue;
        // Directories too: something that bears a daily file's name and cannot go is reported.
        const QStringList names = logDir.entryList({QLatin1Char('*') + QLatin1String(kFileSuffix)},
                                                   QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            const QDate date =
                QDate::fromString(name.chopped(int(qstrlen(kFileSuffix))), QLatin1String(kFileDateFormat));
            if (!date.isValid() || date >= oldestKept)
                continue;
            QFile old(logDir.filePath(name));
            if (!old.remove())
                logError(QString::fromLatin1(kCouldNotRemove).arg(old.fileName(), old.errorString()));
        }
    }
}

void Logger::registerFolder(const QDir& folder)
{
    // The list holds each folder once, newest last, so that repeated session starts and ends do not
    // grow it. The first entry stays where it is: it is the folder named when the service started,
    // and reports do not read it (see collectLogs); a later registration of the same folder is kept
    // as an entry of its own so that it is read.
    const QString path = QDir::cleanPath(folder.absolutePath());
    for (int i = 1; i < m_folders.size(); ++i) {
        if (QDir::cleanPath(m_folders.at(i).absolutePath()) == path) {
            m_folders.removeAt(i);
            break;
        }
    }
    m_folders.append(folder);
}

void Logger::startLogging(const QDir& folder, const QString& appName)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_file)
        m_file->close();
    m_appName = appName;
    registerFolder(folder);
    m_currentFolder = folder;
    const QDate today = nowUtc().date();
    openFile(today);
    logInfo(QLatin1String(kStartingLogging) + m_file->fileName());
    removeOldFiles(today);
}

namespace {
// Up to `maxLines` whole lines from the end of a file, oldest first, reading at most `maxBytes` from
// its end; `bytesLeft` goes down by the bytes of the lines taken. A line that does not fit wholly in
// that window is left out.
QStringList lastLines(QFile& file, int maxLines, qint64* bytesLeft)
{
    const qint64 maxBytes = *bytesLeft;
    const qint64 size = file.size();
    qint64 start = size;
    QByteArray tail;
    int lineEnds = 0;
    // One line end more than lines wanted marks the start of the first wanted line (the file's own
    // last line end is counted too).
    while (start > 0 && lineEnds <= maxLines && size - start < maxBytes) {
        const qint64 chunk = qMin(qMin(kTailChunk, start), maxBytes - (size - start));
        start -= chunk;
        if (!file.seek(start))
            return {};
        const QByteArray bytes = file.read(chunk);
        if (bytes.size() != chunk)
            return {};
        lineEnds += bytes.count('\n');
        tail.prepend(bytes);
    }

    QList<QByteArray> pieces = tail.split('\n');
    if (!pieces.isEmpty() && pieces.last().isEmpty())
        pieces.removeLast(); // after the file's last line end
    if (start > 0 && !pieces.isEmpty())
        pieces.removeFirst(); // the end of a line that began before the window
    QStringList lines;
    for (int i = qMax(0, pieces.size() - maxLines); i < pieces.size(); ++i) {
        QByteArray piece = pieces.at(i);
        *bytesLeft -= piece.size() + 1;
        if (piece.endsWith('\r'))
            piece.chop(1);
        lines.append(QString::fromUtf8(piece));
    }
    return lines;
}
} // namespace

QString Logger::collectLogs(int lineBudget)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    QString result = QLatin1String(kCollectMarker);
    int remaining = lineBudget;
    qint64 bytesLeft = kCollectByteLimit;
    const QDate today = nowUtc().date();
    for (int day = 0; day < kCollectDays && remaining > 0 && bytesLeft > 0; ++day) {
        // From the most recently registered folder down to the second. The first is the common folder,
        // registered when the service starts; it is registered again when a session ends, and that
        // entry is read. A report therefore holds the lines of sessions and of what followed them,
        // and leaves out the lines the service wrote before its first session.
        for (int i = m_folders.size() - 1; i >= 1 && remaining > 0 && bytesLeft > 0; --i) {
            const QString path = logFilePath(m_folders.at(i), today.addDays(-day), false);
            if (path.isEmpty() || !QFileInfo::exists(path))
                continue;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QStringList lines = lastLines(file, remaining, &bytesLeft);
            for (const QString& line : lines)
                result += line;
            remaining -= lines.size();
        }
    }
    return result;
}

QString Logger::appName() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_appName;
}

QString Logger::currentFilePath() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_file ? m_file->fileName() : QString();
}

namespace {
void qtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    const char* category = context.category;
    const QString message = category && qstrcmp(category, "default") != 0
                                ? QLatin1String("Qt ") + QLatin1String(category) + QLatin1String(": ") + text
                                : QLatin1String("Qt: ") + text;
    switch (type) {
    case QtDebugMsg:
        logDebug(message);
        break;
    case QtInfoMsg:
        logInfo(message);
        break;
    case QtWarningMsg:
    case QtCriticalMsg:
    case QtFatalMsg: // Qt ends the process after the handler returns
        logError(message);
        break;
    }
}
} // namespace

QtMessageHandler Logger::installQtMessageHandler()
{
    return qInstallMessageHandler(qtMessage);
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
