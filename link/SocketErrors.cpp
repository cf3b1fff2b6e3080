/*
 * Builds the socket error texts: an errno value becomes the system's text, loses its trailing
 * punctuation and goes into a fixed message.
 */
#include "SocketErrors.h"

#include <cstring>

namespace gateway {

QString trimmedErrorText(QString text)
{
    while (!text.isEmpty()) {
        const QChar last = text.back();
        // "Refused.\r\n" loses LF, CR and the full stop; text made only of such characters ends up
        // empty.
        if (last != u' ' && last != u'.' && last.unicode() >= 0x20)
            break;
        text.chop(1);
    }
    return text;
}

QString systemErrorText(int errnum)
{
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in the buffer.
    const char *text = strerror_r(errnum, buffer, sizeof buffer);
    return trimmedErrorText(QString::fromLocal8Bit(text));
}

QString socketErrorMessage(const QString &text, int code, const QString &api)
{
    // One arg call fills every place at once, so a "%2" inside text stays as it is.
    return QStringLiteral("Windows socket error: %1 (%2), on API '%3'").arg(text, QString::number(code), api);
}

QString socketErrorMessage(int errnum, const QString &api)
{
    return socketErrorMessage(systemErrorText(errnum), errnum, api);
}

QString asyncSocketErrorMessage(int code)
{
    return QStringLiteral("Asynchronous socket error %1").arg(code);
}

} // namespace gateway
