#pragma once

#include <QString>

#include <optional>

namespace gateway {

// Integer text as the operator types it: blanks before the number, an optional sign, then
// decimal digits, or hexadecimal digits after "$", "x", "X", "0x" or "0X". Hexadecimal takes
// up to 32 bits and wraps into the signed range; decimal must fit it.
std::optional<qint32> TryStrToInt(QStringView text);

// The same, failing with EConvertError "'<text>' is not a valid integer value".
qint32 StrToInt(const QString &text);

} // namespace gateway
