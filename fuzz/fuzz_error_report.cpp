// The error report's body: whatever the texts (dump, message, log lines, application name) and
// numbers, the body is one JSON object whose members read back as the values given.
#include "FuzzSupport.h"

#include "diagnostics/ErrorReport.h"
#include "diagnostics/ReportContext.h"

#include <QDateTime>

#include <rapidjson/document.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <utility>

namespace {
QString randomText(FuzzedDataProvider& input)
{
    const std::string bytes = input.ConsumeRandomLengthString(4096);
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

// The member as text, or a null text when it is absent or not a string.
QString stringMember(const rapidjson::Document& document, const char* name)
{
    const auto it = document.FindMember(name);
    if (it == document.MemberEnd() || !it->value.IsString())
        return QString();
    return QString::fromUtf8(it->value.GetString(), int(it->value.GetStringLength()));
}

bool intMember(const rapidjson::Document& document, const char* name, int expected)
{
    const auto it = document.FindMember(name);
    return it != document.MemberEnd() && it->value.IsInt() && it->value.GetInt() == expected;
}

// Unpaired surrogates cannot be written as UTF-8; they arrive as replacement characters.
QString utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return QString::fromUtf8(bytes.constData(), bytes.size());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const int clientId = input.ConsumeIntegral<int>();
    const int userId = input.ConsumeIntegral<int>();
    const qint64 started = input.ConsumeIntegral<qint64>();
    const QString appName = randomText(input);
    const QString minidump = randomText(input);
    const QString message = randomText(input);
    // Raw lines as well as the percent-encoded form that the service sends.
    const bool encodeLog = input.ConsumeBool();
    const QString rawLog = randomText(input);
    const QString logText = encodeLog ? QString::fromLatin1(rawLog.toUtf8().toPercentEncoding()) : rawLog;

    const ReportContext context(appName, QDateTime::fromMSecsSinceEpoch(started, Qt::UTC));
    const ErrorReport report(minidump, context, message, logText, clientId, userId);
    const QByteArray& body = report.body();
    const QString shown = QString::fromUtf8(body.left(2000));

    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(body.constData(), size_t(body.size()));
    if (document.HasParseError() || !document.IsObject())
        fuzz::fail("body is not a JSON object", shown);
    if (document.MemberCount() != 9)
        fuzz::fail("body has other members than the report's nine", shown);
    const std::pair<const char*, QString> texts[] = {
        {"minidump_content", utf8(minidump)},  {"started_at_utc", context.startedAtText()},
        {"git_rev", context.sourceRevision()}, {"app_name", utf8(appName)},
        {"build_type", context.buildType()},   {"error_message", utf8(message)},
        {"error_logs", utf8(logText)},
    };
    for (const auto& [name, expected] : texts) {
        if (stringMember(document, name) != expected)
            fuzz::fail(name, shown);
    }
    if (!intMember(document, "client_id", clientId) || !intMember(document, "user_id", userId))
        fuzz::fail("client_id or user_id", shown);
    return 0;
}
