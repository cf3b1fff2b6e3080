#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace gateway {

class Decoder;

// Converts between the window's text and the narrow character set of the connection.
// Conversion never fails: a character the set lacks becomes '?', bytes that form no
// character become U+FFFD. ASCII maps to itself.
class Codec
{
public:
    // charset: an iconv name such as "UTF-8" or "GBK".
    explicit Codec(QByteArray charset);

    // The locale's narrow character set, read the first time this is called; the C and POSIX
    // locales count as UTF-8.
    static const Codec &system();
    // The set system() takes for the locale named localeName whose nl_langinfo(CODESET) is codeset.
    static QByteArray localeCharset(const char *localeName, const char *codeset);

    const QByteArray &charset() const { return m_charset; }
    QByteArray encode(QStringView text) const;
    // The same, written over out: a caller that sends many texts keeps one buffer's storage.
    // ASCII text in a set where ASCII is itself is copied, and UTF-8 is Qt's own: opening a
    // converter costs more than composing and sending a command.
    void encode(QStringView text, QByteArray &out) const;
    Decoder decoder() const;

private:
    QByteArray convert(QStringView text) const;

    QByteArray m_charset;
    bool m_utf8 = false;
    bool m_asciiIsItself = false;
};

// Decodes one connection's byte stream chunk by chunk. A character whose bytes are split
// between two chunks is carried over and comes out whole with the second chunk.
class Decoder
{
public:
    explicit Decoder(const QByteArray &charset);
    ~Decoder();
    Decoder(Decoder &&) noexcept;
    Decoder &operator=(Decoder &&) noexcept;

    QString decode(QByteArrayView chunk);
    // The same, written over text: a caller that reads many chunks keeps one text's storage,
    // which an ASCII chunk then needs no allocation of its own for.
    void decode(QByteArrayView chunk, QString &text);
    // What the conversion still holds back, then the bytes still carried as one U+FFFD each;
    // the decoder starts afresh afterwards.
    QString flush();
    bool hasCarry() const { return !m_carry.isEmpty(); }

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
    // Whether a byte below 0x80 between characters is always that ASCII character: then a
    // chunk of such bytes alone needs no conversion.
    bool m_asciiPassesThrough = false;
    // Whether a chunk went through the conversion since the last flush, which alone can have
    // left it holding something back.
    bool m_converted = false;
    QByteArray m_carry;
};

} // namespace gateway
