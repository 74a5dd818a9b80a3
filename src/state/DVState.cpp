/*
 * Turns a backend status document into a DVState and decides which of two states is newer.
 * tryParseJson checks each value's presence and type before using it, and the first mismatch is
 * logged through shapeError and ends the parse. Fields are written as they pass, so after a
 * failure the object may be half filled and has to be dropped, as LocalStateHolder::updateDVState
 * does. The Machine and ServerMessage objects built on the way belong to the DVState.
 */
#include "state/DVState.h"

#include "log/Logger.h"

namespace {

const char* const kShapeError = "DVState::tryParseJson - Unexpected payload shape: ";

// Returns false so that a caller can log the field and fail in one return statement.
bool shapeError(const char* field)
{
    logError(QLatin1String(kShapeError) + QLatin1String(field));
    return false;
}

// Gives null for a missing key. The object must already be known to be a JSON object, and the
// pointer borrows from the document.
const rapidjson::Value* member(const rapidjson::Value& object, const char* key)
{
    const auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// JSON strings are taken up to their first NUL.
QString text(const rapidjson::Value& value)
{
    return QString::fromUtf8(value.GetString());
}

QString textOrEmpty(const rapidjson::Value& value)
{
    return value.IsString() ? text(value) : QString();
}

// Leaves out untouched on failure. IsInt accepts only integers that fit an int, so 3.5 or "3" is a
// shape error.
bool readInt(const rapidjson::Value& object, const char* key, int& out)
{
    const rapidjson::Value* v = member(object, key);
    if (!v || !v->IsInt())
        return shapeError(key);
    out = v->GetInt();
    return true;
}

// The separate field name puts the path into the log: key "format" is reported as
// "messages:format".
bool readString(const rapidjson::Value& object, const char* key, QString& out, const char* field)
{
    const rapidjson::Value* v = member(object, key);
    if (!v || !v->IsString())
        return shapeError(field);
    out = text(*v);
    return true;
}

} // namespace

// The own machine is never in m_connectedMachines, so nothing is deleted twice.
DVState::~DVState()
{
    qDeleteAll(m_connectedMachines);
    qDeleteAll(m_messages);
    delete m_ownMachine;
}

bool DVState::tryParseJson(const rapidjson::Value& document, int ownClientId)
{
    if (!document.IsObject())
        return shapeError("max_vpn_connections");

    if (!readInt(document, "max_vpn_connections", m_maxVpnConnections) ||
        !readInt(document, "current_vpn_connections", m_currentVpnConnections) ||
        !readInt(document, "max_dravik_connections", m_maxClientConnections) ||
        !readInt(document, "current_dravik_connections", m_currentClientConnections) ||
        !readString(document, "vpn_status", m_vpnStatus, "vpn_status") ||
        !readString(document, "status_version", m_statusVersion, "status_version"))
        return false;

    const rapidjson::Value* timestamp = member(document, "timestamp");
    if (!timestamp || !timestamp->IsUint64())
        return shapeError("timestamp");
    m_timestamp = timestamp->GetUint64();

    // The key must exist, but a value that is not a string, such as null, counts as no address.
    const rapidjson::Value* vpnIp = member(document, "vpn_ip");
    if (!vpnIp)
        return shapeError("vpn_ip");
    m_vpnAddress = textOrEmpty(*vpnIp);

    // Messages may be absent, but when present they must be an object. Its member names are
    // ignored.
    if (const rapidjson::Value* messages = member(document, "messages")) {
        if (!messages->IsObject())
            return shapeError("messages");
        for (auto it = messages->MemberBegin(); it != messages->MemberEnd(); ++it) {
            const rapidjson::Value& entry = it->value;
            if (!entry.IsObject())
                return shapeError("messages");
            const rapidjson::Value* id = member(entry, "id");
            if (!id || !id->IsInt())
                return shapeError("messages:id");
            QString format;
            if (!readString(entry, "format", format, "messages:format"))
                return false;
            const rapidjson::Value* args = member(entry, "format_args");
            if (!args || !args->IsObject())
                return shapeError("messages:format_args");
            // Only the values are kept, in document order: {"a":"5","b":"min"} becomes
            // ["5","min"].
            QStringList argTexts;
            for (auto arg = args->MemberBegin(); arg != args->MemberEnd(); ++arg) {
                if (!arg->value.IsString())
                    return shapeError("messages:format_args");
                argTexts.append(text(arg->value));
            }
            // Owned from here on, so the destructor frees it even if a later entry fails the
            // parse.
            m_messages.append(new ServerMessage(id->GetInt(), format, argTexts));
        }
    }

    const rapidjson::Value* clients = member(document, "connected_clients");
    if (!clients || !clients->IsObject())
        return shapeError("connected_clients");

    // Collected locally, so that m_connectedMachines is replaced only by a complete list; until
    // then fail must free the entries.
    QList<Machine*> others;
    auto fail = [&others](const char* field) {
        qDeleteAll(others);
        return shapeError(field);
    };
    for (auto it = clients->MemberBegin(); it != clients->MemberEnd(); ++it) {
        // The member name is the client id: "42" gives 42, and text that is not a number gives 0.
        const int clientId = QString::fromUtf8(it->name.GetString()).toInt();
        const rapidjson::Value& entry = it->value;
        if (!entry.IsObject())
            return fail("connected_clients");
        const rapidjson::Value* name = member(entry, "name");
        if (!name || !name->IsString())
            return fail("name");
        const rapidjson::Value* virtualIp = member(entry, "virtual_ip");
        if (!virtualIp)
            return fail("virtual_ip");
        const rapidjson::Value* status = member(entry, "vpn_status");
        if (!status || !status->IsString())
            return fail("vpn_status");

        auto* machine = new Machine(text(*name), textOrEmpty(*virtualIp), text(*status), clientId);
        // The own client is kept apart from the others. If its id occurs twice, the later entry
        // replaces the earlier one.
        if (clientId == ownClientId) {
            delete m_ownMachine;
            m_ownMachine = machine;
        } else {
            others.append(machine);
        }
    }
    qDeleteAll(m_connectedMachines);
    m_connectedMachines = others;
    return true;
}

// An equal version is never newer, whatever its timestamp. With different versions the timestamp
// must be strictly greater: 101 beats 100, while 100 against 100 does not.
bool DVState::isNewerThan(const DVState* other) const
{
    if (!other)
        return true;
    if (m_statusVersion == other->m_statusVersion)
        return false;
    return m_timestamp > other->m_timestamp;
}
