/*
 * Reads a source within a size bound, cuts it into decoded lines, and holds the rules for
 * durations, escapes and quoting that apply inside a line. readSource delivers the bytes;
 * forEachLine checks and decodes them line by line and hands each line with content to a callback,
 * which can use the other helpers on it. Errors travel as texts in return values or out
 * parameters. The helpers that work inside a line leave out file and line, which forEachLine adds,
 * and nothing is kept between calls.
 */
#include "ScriptText.h"

#include "Transcript.h"

#include "link/Codec.h"
#include "link/SocketErrors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <QFile>

namespace runner {

using namespace Qt::StringLiterals;

namespace {

// Compares with the ASCII ranges only, so digits of other scripts give -1 too.
int hexDigit(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

// Padded to two digits, as the \x escape needs: byte 10 gives 0A.
QString hexByte(uchar byte)
{
    return QString::number(byte, 16).toUpper().rightJustified(2, u'0');
}

// Where in a line the first byte is that formed no character, when the decoded text holds a
// U+FFFD (which a line may also hold as a character of its own): each character, encoded
// again, gives back its bytes up to that one. Returns the byte and its column from 1.
std::optional<std::pair<uchar, qsizetype>> firstInvalidByte(QByteArrayView bytes, QStringView text,
                                                            const gateway::Codec &codec)
{
    // at counts bytes and column counts characters; the two part as soon as a character takes more
    // than one byte.
    qsizetype at = 0;
    qsizetype column = 1;
    for (qsizetype i = 0; i < text.size(); ++column) {
        // A surrogate pair is one character: it is encoded whole and moves the column by one.
        const qsizetype length = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QStringView character = text.sliced(i, length);
        i += length;
        // A shortcut for plain ASCII, which need not be encoded again when the byte is the same.
        if (character.front() < u'\x80' && at < bytes.size() && uchar(bytes[at]) == character.front().unicode()) {
            ++at;
            continue;
        }
        const QByteArray again = codec.encode(character);
        // In UTF-8, the bytes 61 FF 62 decode to a, U+FFFD, b. At column 2 the U+FFFD encodes as
        // EF BF BD, which is not what stands there, so FF is returned with column 2. A U+FFFD
        // really written in the line matches its three bytes and is passed over.
        if (character.front() == QChar::ReplacementCharacter && !bytes.sliced(at).startsWith(again))
            return std::pair{uchar(bytes[at]), column};
        at += again.size();
        // Text and bytes no longer line up. Going on would slice beyond the end, so the last byte
        // is named.
        if (at > bytes.size())
            return std::pair{uchar(bytes[bytes.size() - 1]), column};
    }
    return std::nullopt;
}

} // namespace

QString sourceName(const QString &path)
{
    return path == u"-" ? u"<stdin>"_s : path;
}

QString tooLongError(const QString &name, QStringView kind)
{
    return u"%1: longer than %2 bytes (%3 MiB), the most a %4 may hold"_s.arg(
        name, QString::number(maxSourceBytes), QString::number(maxSourceBytes / (1024 * 1024)), kind);
}

SourceRead readSource(const QString &path, QStringView kind)
{
    SourceRead out;
    const bool standardInput = path == u"-";
    // Standard input is not opened here, so it is not closed here either; each exit below makes
    // that distinction.
    const int fd = standardInput ? STDIN_FILENO : ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    // Drops what was read so far, so that an error never comes with part of a file. cannotRead
    // tells this case from a source that is too long.
    auto fail = [&](int error) {
        out.bytes.clear();
        out.error = u"cannot read %1: %2"_s.arg(path, gateway::systemErrorText(error));
        out.cannotRead = true;
    };
    if (fd < 0) {
        fail(errno);
        return out;
    }
    // One byte beyond the bound tells a file of exactly the bound from a longer one.
    constexpr qsizetype chunk = 64 * 1024;
    while (out.bytes.size() <= maxSourceBytes) {
        const qsizetype before = out.bytes.size();
        // With exactly maxSourceBytes held, one byte is still asked for: getting none means the
        // source just fits, getting one ends the loop with the source too long.
        const qsizetype want = std::min(chunk, maxSourceBytes + 1 - before);
        out.bytes.resize(before + want);
        const ssize_t n = ::read(fd, out.bytes.data() + before, size_t(want));
        // A signal came before any data. The buffer goes back to its real length, or the unread
        // space would count as content.
        if (n < 0 && errno == EINTR) {
            out.bytes.resize(before);
            continue;
        }
        if (n < 0) {
            // Saved first, since close may change errno.
            const int error = errno;
            if (!standardInput)
                ::close(fd);
            fail(error);
            return out;
        }
        // A pipe or terminal often gives less than was asked for; only a read of 0 bytes is the
        // end.
        out.bytes.resize(before + n);
        if (n == 0)
            break;
    }
    if (!standardInput)
        ::close(fd);
    if (out.bytes.size() > maxSourceBytes) {
        out.bytes = QByteArray();
        out.error = tooLongError(sourceName(path), kind);
    }
    return out;
}

QString lineError(const QString &fileName, int line, QStringView what)
{
    return u"%1:%2: %3"_s.arg(fileName, QString::number(line), what);
}

QString forEachLine(QByteArrayView source, const gateway::Codec &codec, const QString &fileName,
                    const std::function<QString(int line, QStringView content)> &take, int firstLine)
{
    // Editors on other systems start a UTF-8 file so; no line of either file can start with it.
    if (firstLine == 1 && source.startsWith("\xEF\xBB\xBF"))
        source = source.sliced(3);
    gateway::Decoder decoder = codec.decoder();
    QString text;
    int lineNumber = firstLine - 1;
    // start goes to just after the LF, so a source that ends with one has no empty line after it.
    for (qsizetype start = 0; start < source.size();) {
        ++lineNumber;
        qsizetype end = source.indexOf('\n', start);
        if (end < 0)
            end = source.size();
        // Cut as bytes before decoding, so that an invalid sequence cannot swallow the line end
        // and spoil the next line.
        QByteArrayView bytes = source.sliced(start, end - start);
        start = end + 1;
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        // The column comes from decoding what stands before the NUL: after two plain letters it is
        // 3. This check and the next one come before the test for comments, so a comment must be
        // valid text too.
        if (const qsizetype nul = bytes.indexOf('\0'); nul >= 0) {
            const qsizetype column = decoder.decode(bytes.first(nul)).size() + 1;
            decoder.flush();
            return lineError(fileName, lineNumber,
                             u"a NUL byte at column %1: write \\x00 for that byte"_s.arg(column));
        }
        decoder.decode(bytes, text);
        // Ends a character cut off by the line end here, so that its first bytes don't run into
        // the next line.
        text += decoder.flush();
        if (text.contains(QChar::ReplacementCharacter)) {
            if (const auto invalid = firstInvalidByte(bytes, text, codec)) {
                return lineError(fileName, lineNumber,
                                 u"column %1: the byte %2 is no text in %3: write \\x%2 for that byte"_s.arg(
                                     QString::number(invalid->second), hexByte(invalid->first),
                                     QString::fromLatin1(codec.charset())));
            }
        }
        // content points into text, which the next line reuses, so take must copy what it keeps.
        // Blanks at the end of the line are left in.
        const QStringView content = skipBlanks(text);
        if (content.isEmpty() || content.front() == u'#')
            continue;
        if (const QString error = take(lineNumber, content); !error.isEmpty())
            return lineError(fileName, lineNumber, error);
    }
    return {};
}

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

QStringView skipBlanks(QStringView text)
{
    qsizetype at = 0;
    while (at < text.size() && isBlank(text[at]))
        ++at;
    return text.sliced(at);
}

// For 1.5s, whole is 1 and fraction 5, which gives 1000 + 5 * 100 = 1500. Both .5s and 1.s are
// refused, as is 1.5ms.
int parseDuration(QStringView text)
{
    // Tested first, since a text that ends in ms ends in s as well.
    const bool milliseconds = text.endsWith(u"ms");
    if (!milliseconds && !text.endsWith(u's'))
        return -1;
    const QStringView number = text.chopped(milliseconds ? 2 : 1);
    const qsizetype point = number.indexOf(u'.');
    const QStringView whole = point < 0 ? number : number.first(point);
    const QStringView fraction = point < 0 ? QStringView() : number.sliced(point + 1);
    // Plain digits only: no sign, no blanks, no exponent. Milliseconds are whole.
    auto digits = [](QStringView part) {
        for (const QChar c : part) {
            if (c < u'0' || c > u'9')
                return false;
        }
        return true;
    };
    // digits accepts an empty part, hence the separate isEmpty checks. Nine digits at most keep
    // the conversion and the multiplication by 1000 well inside 64 bits.
    if (whole.isEmpty() || whole.size() > 9 || !digits(whole) || (point >= 0 && (milliseconds || fraction.isEmpty()))
        || fraction.size() > 3 || !digits(fraction))
        return -1;
    qint64 value = whole.toLongLong();
    if (!milliseconds) {
        value *= 1000;
        // Each decimal weighs a tenth of the one before: .25 adds 2 * 100 + 5 * 10 = 250.
        for (qsizetype i = 0, scale = 100; i < fraction.size(); ++i, scale /= 10)
            value += (fraction[i].unicode() - u'0') * scale;
    }
    // 86400s is just accepted and 86401s is not; the bound also makes the cast to int lossless.
    return value <= longestDurationMs ? int(value) : -1;
}

// Fills bytes when wire is given and text when it is not. After an error either may hold the part
// before it, so look at error first.
Unescaped unescape(QStringView text, const gateway::Codec *wire)
{
    Unescaped out;
    QString run; // plain text not yet encoded, for bytes
    QString &plain = wire ? run : out.text;
    // Encodes whole runs, not single QChars: a surrogate pair encoded in halves would be lost.
    auto flush = [&] {
        if (wire && !run.isEmpty()) {
            out.bytes += wire->encode(run);
            run.clear();
        }
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\') {
            plain += text[i];
            continue;
        }
        if (i + 1 == text.size()) {
            out.error = u"a backslash ends the text: write \\\\ for a backslash"_s;
            return out;
        }
        const QChar c = text[++i];
        if (c == u'r' || c == u'n' || c == u't' || c == u'\\' || c == u'"') {
            plain += c == u'r' ? u'\r' : c == u'n' ? u'\n' : c == u't' ? u'\t' : c;
            continue;
        }
        if (c == u'x') {
            // A text that ends too early gives -1 as well, so \x4 at the end is refused without
            // reading beyond it.
            const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                out.error = u"\\x needs two hexadecimal digits"_s;
                return out;
            }
            i += 2;
            const int value = high * 16 + low;
            if (wire) {
                // The text before the escape has to go out first, or the raw byte would overtake
                // it. The byte itself bypasses the codec, which could turn it into something else.
                flush();
                out.bytes += char(value);
            } else if (value < 0x80) {
                plain += QChar(char16_t(value));
            } else {
                out.error = u"\\x%1 is no character of its own in an expected text: write the character itself"_s.arg(
                    value, 2, 16, QLatin1Char('0'));
                return out;
            }
            continue;
        }
        out.error = u"unknown escape \\%1: write \\\\ for a backslash"_s.arg(visibleText(QStringView(&c, 1)));
        return out;
    }
    // Encodes the text after the last \x escape, or all of it when there was none.
    flush();
    return out;
}

// A text with nothing but blanks gives an empty list, not nullopt. The text a "b c" "" gives three
// arguments: a, b c and an empty one.
std::optional<QStringList> splitArguments(QStringView text, QString &error)
{
    QStringList words;
    qsizetype i = 0;
    while (true) {
        while (i < text.size() && isBlank(text[i]))
            ++i;
        if (i == text.size())
            return words;
        QString word;
        if (text[i] == u'"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const QChar c = text[i++];
                if (c == u'"') {
                    closed = true;
                    break;
                }
                if (c != u'\\') {
                    word += c;
                    continue;
                }
                if (i == text.size() || (text[i] != u'"' && text[i] != u'\\')) {
                    error = u"inside quotes a backslash goes before \" or \\ only"_s;
                    return std::nullopt;
                }
                word += text[i++];
            }
            if (!closed) {
                error = u"a quoted argument has no closing quote"_s;
                return std::nullopt;
            }
            // Refuses "a"b, which could be read as one argument or as two.
            if (i < text.size() && !isBlank(text[i])) {
                error = u"a blank must follow the closing quote of an argument"_s;
                return std::nullopt;
            }
        } else {
            // Outside quotes a backslash is an ordinary character and stays in the argument.
            while (i < text.size() && !isBlank(text[i])) {
                if (text[i] == u'"') {
                    error = u"a quote inside an argument: put the whole argument in quotes"_s;
                    return std::nullopt;
                }
                word += text[i++];
            }
        }
        words << word;
    }
}

qsizetype closingQuote(QStringView text)
{
    // Starts after the opening quote, which the caller has checked. A backslash as the last
    // character moves end beyond the text, so the size is tested again before the result is given.
    qsizetype end = 1;
    while (end < text.size() && text[end] != u'"')
        end += text[end] == u'\\' ? 2 : 1;
    return end < text.size() ? end : -1;
}

} // namespace runner
