#pragma once

#include <QByteArray>
#include <QString>

// The service's own error conditions. Most are not thrown: they are created on the heap and
// handed to CustomErrorHandler::handle, which takes ownership.
class DVException
{
public:
    DVException() = default;
    virtual ~DVException() = default;
    virtual QString message() const;
};

class DVCustomException : public DVException
{
public:
    DVCustomException(const QByteArray& source, const QByteArray& message);
    QString message() const override;

private:
    QByteArray m_source;
    QByteArray m_message;
};

class DVIOException : public DVException
{
public:
    explicit DVIOException(const QByteArray& source);
    QString message() const override;

protected:
    QByteArray m_source;
};

class DVIONotFoundException : public DVIOException
{
public:
    DVIONotFoundException(const QByteArray& source, const QByteArray& path);
    QString message() const override;

private:
    QByteArray m_path;
};
