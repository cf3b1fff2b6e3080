#include "Script.h"

#include "Transcript.h"

#include "link/Codec.h"

#include <optional>

namespace runner {

namespace {

using namespace Qt::StringLiterals;

constexpr int longestDurationMs = 24 * 60 * 60 * 1000;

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

// The text of a send or an expect with its escapes worked out. A send's \xHH is one byte on the
// wire, whatever the character set; an expect compares decoded text, where only \x00 to \x7F
// stand for one character in every set.
struct Unescaped
{
    QByteArray bytes; // send
    QString text;     // expect
    QString error;
};

Unescaped unescape(QStringView text, const gateway::Codec *wire)
{
    Unescaped out;
    QString run; // plain text not yet encoded, for a send
    QString &plain = wire ? run : out.text;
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
            const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                out.error = u"\\x needs two hexadecimal digits"_s;
                return out;
            }
            i += 2;
            const int value = high * 16 + low;
            if (wire) {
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
    flush();
    return out;
}

// Splits a command's arguments at blanks; an argument in double quotes may hold blanks, be
// empty, and has \" and \\ inside.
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
            if (i < text.size() && !isBlank(text[i])) {
                error = u"a blank must follow the closing quote of an argument"_s;
                return std::nullopt;
            }
        } else {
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

QString commandUsage(commands::Command command)
{
    return (QStringList{commands::commandName(command)} + commands::fieldNames(command)).join(u' ');
}

struct LineResult
{
    std::optional<Step> step;
    QString error;
};

LineResult parseCommand(commands::Command command, QStringView rest, int lineNumber)
{
    QString error;
    const std::optional<QStringList> arguments = splitArguments(rest, error);
    if (!arguments)
        return {std::nullopt, error};
    const int expected = commands::fieldCount(command);
    if (arguments->size() != expected) {
        const QString takes = expected == 0   ? u"takes no argument"_s
                              : expected == 1 ? u"takes 1 argument"_s
                                              : u"takes %1 arguments"_s.arg(expected);
        return {std::nullopt, u"%1 %2 (%3), not %4"_s.arg(commands::commandName(command), takes,
                                                          commandUsage(command), QString::number(arguments->size()))};
    }
    return {Step{lineNumber, CommandStep{command, *arguments}}, {}};
}

LineResult parseExpect(QStringView rest, int lineNumber)
{
    if (rest.isEmpty())
        return {std::nullopt, u"expect needs a text"_s};
    QStringView text = rest;
    int withinMs = defaultExpectMs;
    if (rest.front() == u'"') {
        qsizetype end = 1;
        while (end < rest.size() && rest[end] != u'"')
            end += rest[end] == u'\\' ? 2 : 1;
        if (end >= rest.size())
            return {std::nullopt, u"the expected text has no closing quote"_s};
        text = rest.sliced(1, end - 1);
        const QStringView after = skipBlanks(rest.sliced(end + 1));
        if (!after.isEmpty()) {
            const QList<QStringView> words = after.split(u' ', Qt::SkipEmptyParts);
            withinMs = words.size() == 2 && words[0] == u"within" ? parseDuration(words[1]) : -1;
            if (withinMs < 0)
                return {std::nullopt, u"only \"within DURATION\" may follow the quoted text, as in within 500ms"_s};
        }
    } else {
        // A trailing "within DURATION" is the limit; anything else is part of the text.
        const qsizetype lastBlank = rest.lastIndexOf(u' ');
        if (lastBlank > 0) {
            const int duration = parseDuration(rest.sliced(lastBlank + 1));
            QStringView before = rest.first(lastBlank);
            while (!before.isEmpty() && isBlank(before.back()))
                before.chop(1);
            if (duration >= 0 && before.endsWith(u"within")) {
                QStringView candidate = before.chopped(6);
                if (!candidate.isEmpty() && isBlank(candidate.back())) {
                    while (!candidate.isEmpty() && isBlank(candidate.back()))
                        candidate.chop(1);
                    if (!candidate.isEmpty()) {
                        text = candidate;
                        withinMs = duration;
                    }
                }
            }
        }
    }
    Unescaped unescaped = unescape(text, nullptr);
    if (!unescaped.error.isEmpty())
        return {std::nullopt, unescaped.error};
    if (unescaped.text.isEmpty())
        return {std::nullopt, u"expect needs a text"_s};
    return {Step{lineNumber, ExpectStep{unescaped.text, withinMs}}, {}};
}

LineResult parseLine(QStringView line, int lineNumber, const gateway::Codec &codec)
{
    qsizetype keywordEnd = 0;
    while (keywordEnd < line.size() && !isBlank(line[keywordEnd]))
        ++keywordEnd;
    const QStringView keyword = line.first(keywordEnd);
    // The text of send and expect starts after the one blank that ends the keyword, so that
    // a text may itself begin with blanks.
    const QStringView rest = keywordEnd < line.size() ? line.sliced(keywordEnd + 1) : QStringView();

    if (keyword == u"send") {
        Unescaped unescaped = unescape(rest, &codec);
        if (!unescaped.error.isEmpty())
            return {std::nullopt, unescaped.error};
        return {Step{lineNumber, SendStep{unescaped.bytes}}, {}};
    }
    if (keyword == u"wait") {
        const QStringView argument = skipBlanks(rest).trimmed();
        const int milliseconds = parseDuration(argument);
        if (milliseconds < 0)
            return {std::nullopt,
                    u"wait takes a duration such as 200ms or 1.5s, not %1"_s.arg(VisibleText(codec).quoted(argument, 40))};
        return {Step{lineNumber, WaitStep{milliseconds}}, {}};
    }
    if (keyword == u"expect")
        return parseExpect(rest, lineNumber);
    if (const std::optional<commands::Command> command = commands::commandNamed(keyword))
        return parseCommand(*command, rest, lineNumber);
    return {std::nullopt, u"unknown step %1: a line is send, wait, expect or a command (qm271d-run --help lists them)"_s.arg(
                              VisibleText(codec).quoted(keyword, 40))};
}

} // namespace

int parseDuration(QStringView text)
{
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
    if (whole.isEmpty() || whole.size() > 9 || !digits(whole) || (point >= 0 && (milliseconds || fraction.isEmpty()))
        || fraction.size() > 3 || !digits(fraction))
        return -1;
    qint64 value = whole.toLongLong();
    if (!milliseconds) {
        value *= 1000;
        for (qsizetype i = 0, scale = 100; i < fraction.size(); ++i, scale /= 10)
            value += (fraction[i].unicode() - u'0') * scale;
    }
    return value <= longestDurationMs ? int(value) : -1;
}

namespace {

// A line without its line break: its step, nothing for a blank line or a comment, or the error.
ScriptLine parseDecodedLine(QStringView line, const gateway::Codec &codec, const QString &fileName, int lineNumber)
{
    if (line.endsWith(u'\r'))
        line.chop(1);
    const QStringView content = skipBlanks(line);
    if (content.isEmpty() || content.front() == u'#')
        return {};
    LineResult result = parseLine(content, lineNumber, codec);
    if (!result.step)
        return {std::nullopt, u"%1:%2: %3"_s.arg(fileName, QString::number(lineNumber), result.error)};
    return {std::move(result.step), {}};
}

} // namespace

Script parseScript(QByteArrayView source, const gateway::Codec &codec, const QString &fileName)
{
    gateway::Decoder decoder = codec.decoder();
    const QString text = decoder.decode(source) + decoder.flush();
    Script script;
    int lineNumber = 0;
    for (QStringView line : QStringView(text).tokenize(u'\n')) {
        ScriptLine result = parseDecodedLine(line, codec, fileName, ++lineNumber);
        if (!result.error.isEmpty()) {
            script.steps.clear();
            script.error = std::move(result.error);
            return script;
        }
        if (result.step)
            script.steps << std::move(*result.step);
    }
    return script;
}

ScriptLine parseScriptLine(QByteArrayView line, const gateway::Codec &codec, const QString &fileName, int lineNumber)
{
    if (line.endsWith('\n'))
        line.chop(1);
    gateway::Decoder decoder = codec.decoder();
    return parseDecodedLine(decoder.decode(line) + decoder.flush(), codec, fileName, lineNumber);
}

} // namespace runner
