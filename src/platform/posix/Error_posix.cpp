/*
 * Turns errno values into Error objects; last() must run before another call changes errno.
 */
#include "platform/Error.h"

#include <cerrno>
#include <cstring>

namespace platform {

Error Error::fromCode(int code)
{
    return Error{code, QString::fromLocal8Bit(std::strerror(code))};
}

Error Error::last()
{
    return fromCode(errno);
}

Error Error::message(const QString& text)
{
    return Error{0, text};
}

} // namespace platform
