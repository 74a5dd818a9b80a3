// The credential block: the text of a mapping's area (UTF-16LE units up to the first NUL) and its
// entries. Also: a block that the service writes reads back as the percent-encoded values it wrote.
#include "FuzzSupport.h"

#include "store/CredentialBlock.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstring>

namespace {
QString encoded(const QString& value)
{
    return QString::fromLatin1(value.toUtf8().toPercentEncoding());
}

QString randomText(FuzzedDataProvider& input)
{
    const std::string bytes = input.ConsumeRandomLengthString(3000);
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The input as the mapping's area: at most a block's worth of units, unaligned bytes copied.
    std::array<char16_t, CREDENTIAL_BLOCK_CHARS> area{};
    const size_t units = std::min(size / 2, area.size());
    std::memcpy(area.data(), data, units * 2);
    const QString text = credentialBlockText(area.data(), int(units));
    if (text.size() > int(units) || text.contains(QChar(0)))
        fuzz::fail("area text longer than the area or with a NUL", text);
    const Credentials read = parseCredentialBlock(text);
    if (read.password.size() > text.size() || read.clientId.size() > text.size() ||
        read.userId.size() > text.size())
        fuzz::fail("a value longer than the block", text);

    // Writing and reading back.
    FuzzedDataProvider input(data, size);
    const QString password = randomText(input);
    const QString clientId = randomText(input);
    const QString userId = randomText(input);
    std::array<char16_t, CREDENTIAL_BLOCK_CHARS> written;
    written.fill(u'Z');
    const bool fits = buildCredentialBlock(password, clientId, userId, written.data());
    const QString back = credentialBlockText(written.data(), CREDENTIAL_BLOCK_CHARS);
    const Credentials again = parseCredentialBlock(back);
    if (!fits) {
        if (!back.isEmpty())
            fuzz::fail("a block that does not fit is not empty", back);
        return 0;
    }
    if (again.password != encoded(password) || again.clientId != encoded(clientId) ||
        again.userId != encoded(userId))
        fuzz::fail("written block reads back other values", back);
    return 0;
}
