/*
 * Writes a chunk as a hex dump, one row of 16 bytes at a time, after fixing the offset's width for
 * the whole chunk so that its columns line up.
 */
#include "ByteDump.h"

namespace app {

void appendHexRows(QString &out, QByteArrayView bytes)
{
    static constexpr char16_t hex[] = u"0123456789ABCDEF";
    int digits = 4;
    // The last byte's offset decides: 65536 bytes end at FFFF and keep four digits, 65537 need
    // five. An empty chunk gives no rows.
    while (digits < 16 && (qint64(bytes.size()) - 1) >> (4 * digits) > 0)
        ++digits;
    const qsizetype rows = (bytes.size() + 15) / 16;
    // Besides the offset, a full row takes 2 + 49 + 1 + 16 + 1 = 69 characters.
    out.reserve(out.size() + rows * (digits + 69));
    for (qsizetype row = 0; row < rows; ++row) {
        const qsizetype start = row * 16;
        for (int d = digits - 1; d >= 0; --d)
            out += QChar(hex[(quint64(start) >> (4 * d)) & 0xF]);
        out += u"  ";
        const qsizetype count = qMin<qsizetype>(16, bytes.size() - start);
        for (qsizetype i = 0; i < 16; ++i) {
            if (i == 8)
                out += u' ';
            if (i < count) {
                const auto byte = quint8(bytes[start + i]);
                out += QChar(hex[byte >> 4]);
                out += QChar(hex[byte & 0xF]);
                out += u' ';
            } else {
                out += u"   ";
            }
        }
        out += u' ';
        for (qsizetype i = 0; i < count; ++i) {
            const auto byte = quint8(bytes[start + i]);
            out += byte >= 0x20 && byte < 0x7F ? QChar(char16_t(byte)) : QChar(u'.');
        }
        out += u'\n';
    }
}

} // namespace app
