// The port conversion against a model of its accepted forms built on other means: a regular
// expression for the shape and Qt's own number parsing for the value.
#include "link/StrToInt.h"

#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>

namespace {

std::optional<qint32> model(const QString &text)
{
    // The end is \z because $ would also match before a final newline. A prefix with no digit
    // after it fails.
    static const QRegularExpression shape(QStringLiteral("^ *([+-]?)(\\$|0[xX]|[xX])?([0-9A-Fa-f]+)\\z"));
    const QRegularExpressionMatch m = shape.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const bool negative = m.captured(1) == u"-";
    const bool hex = !m.captured(2).isEmpty();
    const QString digits = m.captured(3);
    bool ok = false;
    if (hex) {
        const qulonglong value = digits.toULongLong(&ok, 16);
        if (!ok || value > 0xFFFFFFFFull)
            return std::nullopt;
        const quint32 bits = quint32(value);
        // Negation wraps modulo 2^32: "$FFFFFFFF" gives -1 and "-$FFFFFFFF" gives 1.
        return qint32(negative ? 0u - bits : bits);
    }
    // The shape lets A to F through without a prefix, so "1F" gets this far and is refused here.
    for (const QChar c : digits) {
        if (!c.isDigit() || c.unicode() > u'9')
            return std::nullopt;
    }
    // The sign is parsed with the digits, so the range check accepts "-2147483648" but refuses
    // "2147483648".
    const qlonglong value = (negative ? QStringLiteral("-") + digits : digits).toLongLong(&ok, 10);
    if (!ok || value < -2147483648LL || value > 2147483647LL)
        return std::nullopt;
    return qint32(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<qint32> actual = gateway::TryStrToInt(text);
    const std::optional<qint32> expected = model(text);
    // Comparing the optionals also catches text that only one side accepts, not just differing
    // values.
    if (actual != expected)
        std::abort();
    return 0;
}
