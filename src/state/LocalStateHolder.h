#pragma once

#include <QString>

#include <rapidjson/document.h>

#include <memory>

class DVState;

// The signed-in user and the newest accepted session state. At most one instance exists; its
// existence means that a user session is active.
class LocalStateHolder
{
public:
    static void create(int userId, int clientId, QString password);
    static LocalStateHolder* instance();
    static bool exists();
    static void destroy();

    ~LocalStateHolder();

    int userId() const { return m_userId; }
    int clientId() const { return m_clientId; }
    QString encodedPassword() const { return m_encodedPassword; }
    DVState* currentState() const { return m_currentState.get(); }

    bool updateDVState(const rapidjson::Value& document);

private:
    LocalStateHolder(int userId, int clientId, QString encodedPassword);

    int m_userId;
    int m_clientId;
    QString m_encodedPassword;
    std::unique_ptr<DVState> m_currentState;
};
