#include "intakefs.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>

namespace intakefs {

namespace {
    constexpr ushort kEscapeBase = 0xDC00;

    // Length of the valid UTF-8 sequence at bytes[i], or 0 when the byte there does not begin one
    // (overlong forms, encoded surrogates and values above U+10FFFF are not valid).
    int validSequence(const QByteArray &bytes, int i, char32_t *codePoint)
    {
        const auto byte = [&](int k) { return uchar(bytes.at(k)); };
        const uchar first = byte(i);
        int length;
        char32_t value;
        char32_t minimum;
        if (first < 0x80) {
            *codePoint = first;
            return 1;
        } else if ((first & 0xE0) == 0xC0) {
            length = 2, value = first & 0x1F, minimum = 0x80;
        } else if ((first & 0xF0) == 0xE0) {
            length = 3, value = first & 0x0F, minimum = 0x800;
        } else if ((first & 0xF8) == 0xF0) {
            length = 4, value = first & 0x07, minimum = 0x10000;
        } else {
            return 0;
        }
        if (i + length > bytes.size())
            return 0;
        for (int k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80)
                return 0;
            value = (value << 6) | (byte(i + k) & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return 0;
        *codePoint = value;
        return length;
    }
} // namespace

QString fromBytes(const QByteArray &bytes)
{
    QString name;
    name.reserve(bytes.size());
    for (int i = 0; i < bytes.size();) {
        char32_t codePoint;
        const int length = validSequence(bytes, i, &codePoint);
        if (length == 0) {
            name += QChar(ushort(kEscapeBase + uchar(bytes.at(i))));
            ++i;
            continue;
        }
        name += QString::fromUcs4(&codePoint, 1);
        i += length;
    }
    return name;
}

QByteArray toBytes(const QString &name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    int start = 0;
    for (int i = 0; i <= name.size(); ++i) {
        const bool escaped = i < name.size() && name.at(i).unicode() >= kEscapeBase + 0x80
            && name.at(i).unicode() <= kEscapeBase + 0xFF
            && !(i > 0 && name.at(i - 1).isHighSurrogate());
        if (!escaped && i < name.size())
            continue;
        bytes += name.midRef(start, i - start).toUtf8();
        if (escaped)
            bytes += char(name.at(i).unicode() - kEscapeBase);
        start = i + 1;
    }
    return bytes;
}

Writers leaseRead(int fd)
{
    // A writer opening the file while we hold the lease makes the kernel send the lease
    // holder SIGIO, whose default action ends the process. We never wait for that notice (the
    // lease is dropped a few calls later anyway), so the signal is ignored once for all.
    static const bool sigioIgnored = [] {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        return sigaction(SIGIO, &ignore, nullptr) == 0;
    }();
    (void)sigioIgnored;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        return Writers::None;
    return errno == EAGAIN ? Writers::Present : Writers::Unknown;
}

void dropLease(int fd)
{
    fcntl(fd, F_SETLEASE, F_UNLCK);
}

Writers writersOf(int fd)
{
    const Writers writers = leaseRead(fd);
    if (writers == Writers::None)
        dropLease(fd);
    return writers;
}

} // namespace intakefs
