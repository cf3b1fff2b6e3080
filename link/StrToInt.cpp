/*
 * Parses integer text in one pass from left to right: blanks, sign, base prefix, then digits
 * gathered in 64 bits and checked against a limit. TryStrToInt returns nothing for bad text, and
 * StrToInt turns that into an exception.
 */
#include "StrToInt.h"

#include "exceptions/Exceptions.h"

namespace gateway {

using exceptions::EConvertError;

namespace {
int digitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    int value = base;
    if (u >= u'0' && u <= u'9')
        value = u - u'0';
    else if (u >= u'a' && u <= u'f')
        value = u - u'a' + 10;
    else if (u >= u'A' && u <= u'F')
        value = u - u'A' + 10;
    // In decimal "a" yields 10, which is not below the base, so it is refused.
    return value < base ? value : -1;
}
} // namespace

std::optional<qint32> TryStrToInt(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;

    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }

    int base = 10;
    if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }

    // A prefix or sign without digits is no number: "", "-" and "0x" all end here.
    if (i == n)
        return std::nullopt;

    // Decimal is limited by its sign; hexadecimal by 32 bits, whatever the sign.
    const quint64 limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    quint64 magnitude = 0;
    for (; i < n; ++i) {
        const int digit = digitValue(text[i], base);
        if (digit < 0)
            return std::nullopt;
        // The limit check keeps magnitude within 32 bits before each step, so this cannot overflow
        // 64 bits.
        magnitude = magnitude * quint64(base) + quint64(digit);
        if (magnitude > limit)
            return std::nullopt;
    }

    // Unsigned arithmetic wraps where signed would be undefined.
    quint32 bits = quint32(magnitude);
    // "-$FFFFFFFF" gives 1, and "-2147483648" keeps the bits 0x80000000, the lowest qint32.
    if (negative)
        bits = 0u - bits;
    return qint32(bits);
}

qint32 StrToInt(const QString &text)
{
    if (const auto value = TryStrToInt(text))
        return *value;
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

} // namespace gateway
