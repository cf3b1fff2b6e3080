// The codec in both directions, for any bytes and any UTF-16: it never fails, ASCII maps to
// itself, the way a byte stream is cut into reads never changes the decoded text, and text the
// character set can hold survives a round trip.
#include "link/Codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char *const charsets[] = {"UTF-8", "GBK", "GB18030", "BIG5", "EUC-KR", "EUC-JP", "ISO-8859-1", "ASCII"};

bool isAscii(QByteArrayView bytes)
{
    for (const char c : bytes) {
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const gateway::Codec codec(charsets[data[0] % std::size(charsets)]);
    const uint8_t cutSeed = data[1];
    const QByteArrayView bytes(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));

    // Bytes to text: whole, and cut into reads of 1 to 8 bytes.
    gateway::Decoder whole = codec.decoder();
    const QString once = whole.decode(bytes) + whole.flush();
    gateway::Decoder pieces = codec.decoder();
    QString cut;
    for (qsizetype at = 0, n = 0; at < bytes.size(); at += n) {
        n = qMin<qsizetype>(1 + (cutSeed + at) % 8, bytes.size() - at);
        cut += pieces.decode(bytes.sliced(at, n));
    }
    cut += pieces.flush();
    if (cut != once)
        std::abort();
    if (isAscii(bytes) && once != QString::fromLatin1(bytes))
        std::abort();

    // Text to bytes: any UTF-16, lone surrogates included.
    QString text(bytes.size() / 2, Qt::Uninitialized);
    std::memcpy(text.data(), bytes.data(), size_t(text.size()) * 2);
    const QByteArray encoded = codec.encode(text);
    bool asciiText = true;
    for (const QChar c : text)
        asciiText = asciiText && c.unicode() < 0x80;
    if (asciiText && encoded != text.toLatin1())
        std::abort();

    // What came out of a conversion converts back to the same bytes.
    gateway::Decoder back = codec.decoder();
    const QString decoded = back.decode(encoded) + back.flush();
    if (codec.encode(decoded) != encoded)
        std::abort();
    // UTF-8 holds every character: the text survives whole, bar lone surrogates.
    if (qstrcmp(codec.charset(), "UTF-8") == 0) {
        QString sane = text;
        for (qsizetype i = 0; i < sane.size(); ++i) {
            const bool pair = i + 1 < sane.size() && sane[i].isHighSurrogate() && sane[i + 1].isLowSurrogate();
            if (pair)
                ++i;
            else if (sane[i].isSurrogate())
                sane[i] = u'?';
        }
        if (decoded != sane)
            std::abort();
    }
    return 0;
}
