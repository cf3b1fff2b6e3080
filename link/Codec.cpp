#include "Codec.h"

#include <QSysInfo>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>

namespace gateway {

namespace {

constexpr const char *utf16Name()
{
    return QSysInfo::ByteOrder == QSysInfo::LittleEndian ? "UTF-16LE" : "UTF-16BE";
}

// An iconv descriptor that closes itself.
class Iconv
{
public:
    Iconv(const char *to, const char *from) : m_cd(iconv_open(to, from)) {}
    ~Iconv()
    {
        if (valid())
            iconv_close(m_cd);
    }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;

    bool valid() const { return m_cd != iconv_t(-1); }
    iconv_t get() const { return m_cd; }
    void reset() const { iconv(m_cd, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t m_cd;
};

// Sets without state in which every byte below 0x80 that starts a character is that ASCII
// character: the locales' sets and what gateways speak. Others always go through iconv: UTF-16,
// the ISO-2022 family, UTF-7 and EBCDIC, and the Vietnamese and Hebrew code pages (CP1258,
// CP1255), whose conversion holds a letter back until it knows whether a mark follows.
bool asciiPassesThrough(const QByteArray &charset)
{
    const QByteArray name = charset.toUpper();
    static const char *const sets[] = {"UTF-8",      "UTF8",        "GBK",         "GB18030",     "GB2312",
                                       "CP936",      "EUC-CN",      "BIG5",        "EUC-KR",      "EUC-JP",
                                       "ASCII",      "US-ASCII",    "ANSI_X3.4-1968", "CP1250",  "CP1251",
                                       "CP1252",     "CP1253",      "CP1254",      "CP1256",      "CP1257",
                                       "WINDOWS-1250", "WINDOWS-1251", "WINDOWS-1252", "WINDOWS-1253",
                                       "WINDOWS-1254", "WINDOWS-1256", "WINDOWS-1257"};
    for (const char *set : sets) {
        if (name == set)
            return true;
    }
    return name.startsWith("ISO-8859-");
}

bool allAscii(QByteArrayView bytes)
{
    unsigned char any = 0;
    for (const char byte : bytes)
        any |= static_cast<unsigned char>(byte);
    return any < 0x80;
}

bool knownCharset(const QByteArray &charset)
{
    return Iconv(charset.constData(), utf16Name()).valid() && Iconv(utf16Name(), charset.constData()).valid();
}

} // namespace

Codec::Codec(QByteArray charset) : m_charset(std::move(charset))
{
    // An unknown name would leave nothing to convert with; UTF-8 is what Linux speaks.
    if (m_charset.isEmpty() || !knownCharset(m_charset))
        m_charset = "UTF-8";
    const QByteArray name = m_charset.toUpper();
    m_utf8 = name == "UTF-8" || name == "UTF8";
    m_asciiIsItself = asciiPassesThrough(m_charset);
}

QByteArray Codec::localeCharset(const char *localeName, const char *codeset)
{
    // The C and POSIX locales name ASCII, yet no locale set (a container, a CI job, env -i) is
    // where most gateways' UTF-8 arrives: take them as UTF-8, as Qt and Python do. A real
    // locale's set, ASCII included, is what its user chose.
    const QByteArrayView name(localeName ? localeName : "");
    if (name == "C" || name == "POSIX")
        return QByteArrayLiteral("UTF-8");
    return QByteArray(codeset ? codeset : "");
}

const Codec &Codec::system()
{
    static const Codec codec = [] {
        const char *name = std::setlocale(LC_CTYPE, "");
        return Codec(localeCharset(name ? name : std::setlocale(LC_CTYPE, nullptr), nl_langinfo(CODESET)));
    }();
    return codec;
}

QByteArray Codec::encode(QStringView text) const
{
    QByteArray out;
    encode(text, out);
    return out;
}

void Codec::encode(QStringView text, QByteArray &out) const
{
    if (m_asciiIsItself) {
        // A command is ASCII but for its fields.
        char16_t all = 0;
        bool surrogate = false;
        for (const QChar c : text) {
            all |= c.unicode();
            surrogate |= c.isSurrogate();
        }
        if (all < 0x80) {
            out.resize(text.size());
            char *to = out.data();
            for (const QChar c : text)
                *to++ = char(c.unicode());
            return;
        }
        // A surrogate goes through iconv: Qt writes a lone one as U+FFFD, iconv's way here as '?'.
        if (m_utf8 && !surrogate) {
            out = text.toUtf8();
            return;
        }
    }
    out = convert(text);
}

QByteArray Codec::convert(QStringView text) const
{
    QByteArray out;
    if (text.isEmpty())
        return out;
    Iconv cd(m_charset.constData(), utf16Name());

    // No character set needs more than four bytes for one UTF-16 unit.
    out.resize(text.size() * 4 + 16);
    auto *in = const_cast<char *>(reinterpret_cast<const char *>(text.utf16()));
    size_t inLeft = size_t(text.size()) * 2;
    char *dst = out.data();
    size_t outLeft = size_t(out.size());

    while (inLeft > 0) {
        if (iconv(cd.get(), &in, &inLeft, &dst, &outLeft) != size_t(-1))
            break;
        if (errno == E2BIG) {
            const qsizetype used = dst - out.data();
            out.resize(out.size() * 2);
            dst = out.data() + used;
            outLeft = size_t(out.size() - used);
            continue;
        }
        // Unmappable character, lone surrogate or truncated pair: one '?' for the character.
        const auto *unit = reinterpret_cast<const char16_t *>(in);
        const bool pair = inLeft >= 4 && QChar::isHighSurrogate(unit[0]) && QChar::isLowSurrogate(unit[1]);
        const size_t skip = pair ? 4 : 2;
        in += skip;
        inLeft -= skip;
        cd.reset();
        if (outLeft == 0) {
            const qsizetype used = dst - out.data();
            out.resize(out.size() * 2);
            dst = out.data() + used;
            outLeft = size_t(out.size() - used);
        }
        *dst++ = '?';
        --outLeft;
    }
    // Close a shift state, for the few sets that have one.
    iconv(cd.get(), nullptr, nullptr, &dst, &outLeft);
    out.resize(dst - out.data());
    return out;
}

Decoder Codec::decoder() const
{
    return Decoder(m_charset);
}

struct Decoder::Handle
{
    explicit Handle(const QByteArray &charset) : cd(utf16Name(), charset.constData()) {}
    Iconv cd;
};

Decoder::Decoder(const QByteArray &charset)
    : m_handle(std::make_unique<Handle>(charset)), m_asciiPassesThrough(asciiPassesThrough(charset))
{
}
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder &&) noexcept = default;
Decoder &Decoder::operator=(Decoder &&) noexcept = default;

QString Decoder::decode(QByteArrayView chunk)
{
    // Most replies are ASCII from end to end.
    if (m_asciiPassesThrough && m_carry.isEmpty() && allAscii(chunk))
        return QString::fromLatin1(chunk);
    m_converted = true;
    QByteArray input;
    if (!m_carry.isEmpty()) {
        input = m_carry + chunk.toByteArray();
        m_carry.clear();
        chunk = input;
    }
    QString out;
    if (chunk.isEmpty())
        return out;

    // Most sets give at most one UTF-16 unit a byte; the few that give more grow the buffer.
    out.resize(chunk.size() + 8);
    auto *in = const_cast<char *>(chunk.data());
    size_t inLeft = size_t(chunk.size());
    auto *dst = reinterpret_cast<char *>(out.data());
    size_t outLeft = size_t(out.size()) * 2;
    auto used = [&] { return (dst - reinterpret_cast<char *>(out.data())) / 2; };
    auto grow = [&] {
        const qsizetype units = used();
        out.resize(out.size() * 2);
        dst = reinterpret_cast<char *>(out.data() + units);
        outLeft = size_t(out.size() - units) * 2;
    };

    const iconv_t cd = m_handle->cd.get();
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &dst, &outLeft) != size_t(-1))
            break;
        if (errno == E2BIG) {
            grow();
        } else if (errno == EINVAL) {
            // The chunk ends inside a character: keep its bytes for the next chunk.
            m_carry = QByteArray(in, qsizetype(inLeft));
            break;
        } else {
            ++in;
            --inLeft;
            m_handle->cd.reset();
            if (outLeft < 2)
                grow();
            const char16_t replacement = QChar::ReplacementCharacter;
            std::memcpy(dst, &replacement, 2);
            dst += 2;
            outLeft -= 2;
        }
    }
    out.resize(used());
    return out;
}

void Decoder::decode(QByteArrayView chunk, QString &text)
{
    if (m_asciiPassesThrough && m_carry.isEmpty() && allAscii(chunk)) {
        text.resize(chunk.size());
        QChar *out = text.data();
        for (const char byte : chunk)
            *out++ = QLatin1Char(byte);
        return;
    }
    text = decode(chunk);
}

QString Decoder::flush()
{
    // Nothing went through the conversion since it last started afresh (ASCII that passes
    // through): it holds nothing back.
    if (!m_converted && m_carry.isEmpty())
        return {};
    m_converted = false;
    // A letter the conversion still holds back (CP1258, TCVN: waiting for a mark that may
    // follow) comes out first; it came before the carried bytes.
    QString held(8, Qt::Uninitialized);
    auto *dst = reinterpret_cast<char *>(held.data());
    size_t left = size_t(held.size()) * 2;
    if (iconv(m_handle->cd.get(), nullptr, nullptr, &dst, &left) == size_t(-1))
        m_handle->cd.reset();
    held.resize((dst - reinterpret_cast<char *>(held.data())) / 2);
    QString rest = held + QString(m_carry.size(), QChar::ReplacementCharacter);
    m_carry.clear();
    return rest;
}

} // namespace gateway
