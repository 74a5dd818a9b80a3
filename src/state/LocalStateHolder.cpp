/*
 * Manages the single user session from create to destroy and keeps its newest DVState. Both ends
 * of a session are first reported to ServiceStatus and then published through EventAggregator. In
 * between, updateDVState parses each document into a fresh object and swaps it in only if it is
 * newer.
 */
#include "state/LocalStateHolder.h"

#include "log/Logger.h"
#include "state/DVState.h"
#include "state/EventAggregator.h"
#include "state/ServiceStatus.h"

#include <stdexcept>

namespace {
LocalStateHolder* s_instance = nullptr;

const char* const kAlreadyExists =
    "Tried to create local state holder instance, but instance already exists.";
const char* const kNoInstance = "Tried to access local state holder instance, but no instance exists.";

// Misuse of the holder is a programming error; it is thrown as a heap-allocated exception.
[[noreturn]] void throwMisuse(const char* text)
{
    logError(QLatin1String(text));
    // The cast fixes the thrown type, so a handler must catch std::exception*, not a reference,
    // and delete it.
    throw static_cast<std::exception*>(new std::runtime_error(text));
}
} // namespace

LocalStateHolder::LocalStateHolder(int userId, int clientId, QString encodedPassword)
    : m_userId(userId), m_clientId(clientId), m_encodedPassword(std::move(encodedPassword))
{}

// Defined here because unique_ptr needs the complete DVState type to delete it.
LocalStateHolder::~LocalStateHolder() = default;

void LocalStateHolder::create(int userId, int clientId, QString password)
{
    if (s_instance)
        throwMisuse(kAlreadyExists);
    // Set before the reports below, so that a directly connected slot can already call instance().
    s_instance = new LocalStateHolder(userId, clientId, QString::fromLatin1(password.toUtf8().toBase64()));
    ServiceStatus::instance()->setSession({true, userId, clientId});
    EventAggregator::instance()->publishSessionOpened();
}

LocalStateHolder* LocalStateHolder::instance()
{
    if (!s_instance)
        throwMisuse(kNoInstance);
    return s_instance;
}

bool LocalStateHolder::exists()
{
    return s_instance != nullptr;
}

// Does nothing without a session. The pointer is cleared before the signal, so listeners see
// exists() return false.
void LocalStateHolder::destroy()
{
    if (!s_instance)
        return;
    delete s_instance;
    s_instance = nullptr;
    ServiceStatus::instance()->setSession(SessionInfo());
    EventAggregator::instance()->publishSessionClosed();
}

// Returns false only when parsing fails; a valid but older document is dropped and still returns
// true.
bool LocalStateHolder::updateDVState(const rapidjson::Value& document)
{
    auto state = std::make_unique<DVState>();
    if (!state->tryParseJson(document, m_clientId)) {
        logError(QStringLiteral("LocalStateHolder::updateDVState failed to parse DVState"));
        return false;
    }
    if (state->isNewerThan(m_currentState.get())) {
        logDebug(QStringLiteral("Received a newer DV state: ") + state->statusVersion());
        // Frees the previous state, so pointers obtained from it end here. The signal follows, so
        // listeners read the new one.
        m_currentState = std::move(state);
        EventAggregator::instance()->publishStateChanged();
    } else {
        logDebug(QStringLiteral("Reveiced an older DV state: ") + state->statusVersion());
    }
    return true;
}
