/*
 * Reads a rules file into Rule values and writes a Rule back as a line of the same language. Each
 * line goes through a Cursor, which hands out words, texts and patterns from left to right;
 * parseRule takes what is matched and parseAnswer the steps that follow. Errors travel up as
 * message texts, an empty one meaning success, and the first one empties the result. The writing
 * half mirrors the reading half, so a change to quoting, escapes or dollar signs must be made in
 * both.
 */
#include "Rules.h"

#include "runner/ScriptText.h"
#include "runner/Transcript.h"

#include "link/Codec.h"

#include <QHash>

#include <optional>

namespace sim {

using namespace Qt::StringLiterals;

namespace {

QString quoted(QStringView text)
{
    return runner::quotedForMessage(text, 40);
}

// The words of one rule, read from left to right.
class Cursor
{
public:
    // Keeps a view of the line, and the words it hands out are views too, so the line's text must
    // outlive them.
    explicit Cursor(QStringView line) : m_line(line) {}

    // Moves past blanks before it looks, so trailing blanks count as the end. The readers skip
    // blanks as well, so asking first changes nothing for them.
    bool atEnd()
    {
        skip();
        return m_at == m_line.size();
    }
    bool atSlash()
    {
        skip();
        return m_at < m_line.size() && m_line[m_at] == u'/';
    }
    bool atQuote()
    {
        skip();
        return m_at < m_line.size() && m_line[m_at] == u'"';
    }

    // A bare word, or nothing at the end of the line.
    QStringView word()
    {
        skip();
        const qsizetype start = m_at;
        while (m_at < m_line.size() && !runner::isBlank(m_line[m_at]))
            ++m_at;
        return m_line.sliced(start, m_at - start);
    }
    // The next word without taking it.
    QStringView peek()
    {
        // Going back to the saved place also undoes the skipping of blanks.
        const qsizetype at = m_at;
        const QStringView next = word();
        m_at = at;
        return next;
    }

    // A text: in double quotes (what is between them) or a bare word, escapes not yet worked out.
    std::optional<QStringView> text(QString &error)
    {
        skip();
        if (m_at == m_line.size()) {
            error = u"a text is missing at the end of the line"_s;
            return std::nullopt;
        }
        // Only a quote as the first character makes a quoted text. An empty pair of quotes gives
        // an empty view, which differs from nullopt; the caller decides whether empty will do.
        if (m_line[m_at] != u'"') {
            const QStringView bare = word();
            if (bare.contains(u'"')) {
                error = u"a quote inside the text %1: put the whole text in double quotes"_s.arg(quoted(bare));
                return std::nullopt;
            }
            return bare;
        }
        const QStringView rest = m_line.sliced(m_at);
        const qsizetype end = runner::closingQuote(rest);
        if (end < 0) {
            error = u"a quoted text has no closing quote"_s;
            return std::nullopt;
        }
        // end counts from the opening quote. For "ab" it is 3: the cursor moves on by 4, past the
        // closing quote, and the result is the 2 characters from index 1.
        m_at += end + 1;
        if (m_at < m_line.size() && !runner::isBlank(m_line[m_at])) {
            error = u"a blank must follow the closing quote of a text"_s;
            return std::nullopt;
        }
        return rest.sliced(1, end - 1);
    }

    // /PATTERN/, with \/ for a slash inside: what is between the slashes, as written.
    std::optional<QStringView> pattern(QString &error)
    {
        skip();
        // Steps over the opening slash without testing for it, so the caller must have seen
        // atSlash return true.
        const qsizetype start = ++m_at;
        // A backslash takes the next character with it, so in /a\/b/ the slash at index 3 is
        // passed over and the one at index 5 closes. A slash in a bracketed set closes the pattern
        // too, unless escaped.
        while (m_at < m_line.size() && m_line[m_at] != u'/')
            m_at += m_line[m_at] == u'\\' ? 2 : 1;
        // A backslash as the last character carries m_at one past the end, hence >= and not ==.
        if (m_at >= m_line.size()) {
            error = u"a pattern has no closing slash: write \\/ for a slash inside it"_s;
            return std::nullopt;
        }
        const QStringView inside = m_line.sliced(start, m_at - start);
        ++m_at;
        if (m_at < m_line.size() && !runner::isBlank(m_line[m_at])) {
            error = u"a blank must follow the closing slash of a pattern"_s;
            return std::nullopt;
        }
        return inside;
    }

private:
    void skip()
    {
        while (m_at < m_line.size() && runner::isBlank(m_line[m_at]))
            ++m_at;
    }

    QStringView m_line;
    qsizetype m_at = 0;
};

// Takes one word and turns it to milliseconds. With positive set, zero is refused as well; the
// every rule asks for that, since its clock needs an interval to wait.
std::optional<int> duration(Cursor &cursor, QStringView after, QString &error, bool positive = false)
{
    const QStringView word = cursor.word();
    const int ms = runner::parseDuration(word);
    if (ms < 0 || (positive && ms == 0)) {
        error = u"%1 takes a duration such as 30ms or 1.5s%2, not %3"_s.arg(
            after, positive ? u" above 0"_s : QString(), word.isEmpty() ? u"nothing"_s : quoted(word));
        return std::nullopt;
    }
    return ms;
}

// A whole number from 1 to most, plain digits.
std::optional<qint64> count(QStringView word, qint64 most)
{
    // Ten digits at most keep the value far inside qint64, so the conversion below cannot
    // overflow. Leading zeros pass: 007 is 7.
    if (word.isEmpty() || word.size() > 10)
        return std::nullopt;
    for (const QChar c : word) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    const qint64 value = word.toLongLong();
    if (value < 1 || value > most)
        return std::nullopt;
    return value;
}

// A reply's text: the escapes worked out, and in a pattern rule's reply $0 to $9 (a group) and
// $$ (a dollar sign).
std::optional<ReplyText> replyText(QStringView raw, const gateway::Codec &codec, int groups, QString &error)
{
    // Splits the text into literal bytes and group numbers. Hi $1\r becomes three parts: the bytes
    // "Hi ", the number 1 and a carriage return. Literal bytes collect in one buffer until a group
    // cuts them off, so cost $$5 stays a single part, "cost $5".
    ReplyText out;
    QByteArray literal;
    auto addLiteral = [&](QStringView part) {
        const runner::Unescaped unescaped = runner::unescape(part, &codec);
        if (!unescaped.error.isEmpty()) {
            error = unescaped.error;
            return false;
        }
        literal += unescaped.bytes;
        return true;
    };
    qsizetype start = 0;
    // Outside a pattern rule groups is -1 and the loop does not run: the whole text is one
    // literal, in which a dollar sign stands for itself.
    for (qsizetype i = 0; groups >= 0 && i < raw.size(); ++i) {
        // The character after a backslash is left for unescape to judge. Dollar signs are looked
        // for before escapes are worked out, so one written as \x24 is a plain byte and names no
        // group.
        if (raw[i] == u'\\') {
            ++i;
            continue;
        }
        if (raw[i] != u'$')
            continue;
        if (!addLiteral(raw.sliced(start, i - start)))
            return std::nullopt;
        if (i + 1 < raw.size() && raw[i + 1] == u'$') {
            literal += '$';
        } else if (i + 1 < raw.size() && raw[i + 1] >= u'0' && raw[i + 1] <= u'9') {
            // One digit is taken, so $10 is group 1 followed by the character 0. $0 passes for a
            // pattern without groups too, as 0 is not above the count.
            const int group = raw[i + 1].unicode() - u'0';
            if (group > groups) {
                error = u"$%1 names a group the pattern does not have: it has %2 (write $$ for a dollar sign)"_s.arg(
                    QString::number(group), QString::number(groups));
                return std::nullopt;
            }
            if (!literal.isEmpty())
                out.parts << literal;
            literal.clear();
            out.parts << group;
        } else {
            error = u"a $ in the reply of a pattern is $0 to $9 for a group or $$ for a dollar sign"_s;
            return std::nullopt;
        }
        // Steps onto the second character of the pair; the next literal starts right after it.
        ++i;
        start = i + 1;
    }
    if (!addLiteral(raw.sliced(start)))
        return std::nullopt;
    // An empty reply still gets one empty part, so parts is never empty. A reply of just $1 gets
    // no empty literal added behind the group.
    if (!literal.isEmpty() || out.parts.isEmpty())
        out.parts << literal;
    return out;
}

// Reads one step, whose first word the caller has already taken. What may follow the step is left
// in the cursor for parseAnswer to judge.
std::optional<Step> parseStep(Cursor &cursor, QStringView word, const gateway::Codec &codec, int groups,
                              QString &error)
{
    Step step;
    if (word == u"reply") {
        const std::optional<QStringView> raw = cursor.text(error);
        if (!raw)
            return std::nullopt;
        std::optional<ReplyText> text = replyText(*raw, codec, groups, error);
        if (!text)
            return std::nullopt;
        step.text = std::move(*text);
        bool afterSeen = false;
        bool piecesSeen = false;
        // The two options may come in either order, each once. A second after, like any other
        // word, ends the step here and is then refused by parseAnswer, which expects then or the
        // end of the line.
        while (true) {
            const QStringView next = cursor.peek();
            if (next == u"after" && !afterSeen) {
                cursor.word();
                const std::optional<int> ms = duration(cursor, u"after", error);
                if (!ms)
                    return std::nullopt;
                step.afterMs = *ms;
                afterSeen = true;
            } else if (next == u"in" && !piecesSeen) {
                cursor.word();
                const QStringView size = cursor.word();
                // Chopping the 5 characters of -byte from 12-byte leaves 12. Words missing at the
                // end of the line come back empty and fail the test below.
                const std::optional<qint64> bytes =
                    size.endsWith(u"-byte") ? count(size.chopped(5), maxPieceBytes) : std::nullopt;
                const QStringView pieces = cursor.word();
                const QStringView every = cursor.word();
                if (!bytes || pieces != u"pieces" || every != u"every") {
                    error = u"a reply in pieces is written as in 1-byte pieces every 5ms (1 to %1 bytes a piece)"_s.arg(
                        maxPieceBytes);
                    return std::nullopt;
                }
                const std::optional<int> ms = duration(cursor, u"every", error);
                if (!ms)
                    return std::nullopt;
                step.pieceBytes = int(*bytes);
                step.pieceEveryMs = *ms;
                piecesSeen = true;
            } else {
                return step;
            }
        }
    }
    if (word == u"flood") {
        step.kind = Step::Flood;
        const QStringView number = cursor.word();
        const QStringView unit = cursor.word();
        const std::optional<qint64> n = count(number, maxFlood);
        if (!n || (unit != u"lines" && unit != u"bytes" && unit != u"line" && unit != u"byte")) {
            error = u"flood takes a count (1 to %1) and lines or bytes, as in flood 1000 lines, not %2"_s.arg(
                QString::number(maxFlood), quoted((number.toString() + u' ' + unit.toString()).trimmed()));
            return std::nullopt;
        }
        step.floodCount = *n;
        // The singular is accepted as well, so the start of the word decides: line and lines give
        // true, byte and bytes false.
        step.floodLines = unit.startsWith(u"line");
    } else if (word == u"close") {
        step.kind = Step::Close;
    } else if (word == u"reset") {
        step.kind = Step::Reset;
    } else {
        error = u"%1 where an answer goes: an answer is silent, or reply, flood, close or reset, joined by then"_s.arg(
            word.isEmpty() ? u"nothing"_s : quoted(word));
        return std::nullopt;
    }
    // Flood, close and reset take a delay but no pieces.
    if (cursor.peek() == u"after") {
        cursor.word();
        const std::optional<int> ms = duration(cursor, u"after", error);
        if (!ms)
            return std::nullopt;
        step.afterMs = *ms;
    }
    return step;
}

// silent, or steps joined by then.
QString parseAnswer(Cursor &cursor, Rule &rule, const gateway::Codec &codec, int groups, bool silentAllowed)
{
    QString error;
    QStringView word = cursor.word();
    if (word == u"silent") {
        if (!silentAllowed)
            return u"every wants an answer to send: silent sends nothing"_s;
        rule.silent = true;
        if (!cursor.atEnd())
            return u"nothing may follow silent, not %1"_s.arg(quoted(cursor.word()));
        return {};
    }
    while (true) {
        std::optional<Step> step = parseStep(cursor, word, codec, groups, error);
        if (!step)
            return error;
        rule.steps << *step;
        if (cursor.atEnd())
            return {};
        const QStringView next = cursor.word();
        if (next != u"then") {
            return u"%1 after the %2: join the steps of an answer with then"_s.arg(
                quoted(next), step->kind == Step::Reply ? u"reply's text"_s : u"step"_s);
        }
        // Tested only after a then, so a close or reset at the end of the answer passes.
        if (step->kind == Step::Close || step->kind == Step::Reset)
            return u"nothing can follow %1: the connection is gone"_s.arg(step->kind == Step::Close ? u"close" : u"reset");
        word = cursor.word();
    }
}

QString parseRule(QStringView content, Rule &rule, const gateway::Codec &codec)
{
    Cursor cursor(content);
    const QStringView first = cursor.word();
    QString error;
    if (first == u"on") {
        // Stays -1 for a literal text, which tells replyText to leave dollar signs alone.
        int groups = -1;
        if (cursor.atSlash()) {
            const std::optional<QStringView> pattern = cursor.pattern(error);
            if (!pattern)
                return error;
            rule.kind = Rule::Pattern;
            rule.pattern = pattern->toString();
            QString plain = rule.pattern;
            // The slash was escaped only to keep it from ending the pattern. The rule keeps the
            // spelling with \/, so that writeRule can print it between slashes again.
            plain.replace(u"\\/"_s, u"/"_s);
            // Compiled by itself first, so that an error's position counts from the start of the
            // pattern and not from the wrapping that anchoring adds. The offset is zero-based,
            // hence the 1 added in the message.
            const QRegularExpression alone(plain);
            if (!alone.isValid()) {
                return u"the pattern /%1/ is no regular expression: %2 at character %3"_s.arg(
                    runner::visibleText(rule.pattern), alone.errorString(),
                    QString::number(alone.patternErrorOffset() + 1));
            }
            if (plain.isEmpty())
                return u"an empty pattern matches nothing: write the bytes to match between the slashes"_s;
            // Anchored at both ends, so the whole of what is tested must match. The wrapping holds
            // alternatives together: a|bc means just a or just bc. It adds no numbered group, so
            // $1 is still the first one written.
            rule.regex = QRegularExpression(QRegularExpression::anchoredPattern(plain));
            groups = rule.regex.captureCount();
        } else {
            // Quotes turn a keyword into a text: on connect is the connection rule, while on
            // "connect" matches those seven bytes. The same goes for prefix.
            const bool bare = !cursor.atQuote();
            const QStringView keyword = bare ? cursor.peek() : QStringView();
            if (keyword == u"connect") {
                cursor.word();
                rule.kind = Rule::Connect;
                return parseAnswer(cursor, rule, codec, -1, true);
            }
            rule.kind = Rule::Exact;
            if (keyword == u"prefix") {
                cursor.word();
                rule.kind = Rule::Prefix;
            }
            const std::optional<QStringView> raw = cursor.text(error);
            if (!raw)
                return u"on needs a text to match, a pattern between slashes, or connect"_s;
            const runner::Unescaped text = runner::unescape(*raw, &codec);
            if (!text.error.isEmpty())
                return text.error;
            if (text.bytes.isEmpty())
                return u"an empty text matches nothing: write the bytes to match"_s;
            rule.text = text.bytes;
        }
        // Looked at before parsing, so that a rule which stops after its text gets a message
        // listing the possible answers.
        const QStringView answer = cursor.peek();
        if (answer.isEmpty())
            return u"the rule has no answer: write reply TEXT, silent, close, reset or flood after what it matches"_s;
        return parseAnswer(cursor, rule, codec, groups, true);
    }
    if (first == u"every") {
        rule.kind = Rule::Every;
        const std::optional<int> ms = duration(cursor, u"every", error, true);
        if (!ms)
            return error;
        rule.everyMs = *ms;
        return parseAnswer(cursor, rule, codec, -1, false);
    }
    if (first == u"otherwise") {
        rule.kind = Rule::Otherwise;
        return parseAnswer(cursor, rule, codec, -1, true);
    }
    return u"unknown word %1: a rule starts with on, every or otherwise"_s.arg(quoted(first));
}

// Rules with equal keys share a group. The letter keeps kinds apart: the text a gives e61 as an
// exact rule and p61 as a prefix. Texts compare by their bytes, so a and \x61 are the same, but
// patterns compare by their spelling. Connect and every rules have an empty key and join no group.
QString groupKey(const Rule &rule)
{
    switch (rule.kind) {
    case Rule::Exact:
        return u"e"_s + QString::fromLatin1(rule.text.toHex());
    case Rule::Prefix:
        return u"p"_s + QString::fromLatin1(rule.text.toHex());
    case Rule::Pattern:
        return u"r"_s + rule.pattern;
    case Rule::Otherwise:
        return u"o"_s;
    default:
        return {};
    }
}

// The length of the valid UTF-8 sequence at bytes[at], 0 when none starts there.
int utf8Length(QByteArrayView bytes, qsizetype at)
{
    const uchar lead = uchar(bytes[at]);
    // The lead byte gives a first guess at the length; decoding and encoding again settles it. E2
    // 82 AC comes back unchanged and gives 3, while a stray or overlong sequence does not and
    // gives 0. A genuine U+FFFD gives 0 too, since it looks like a decoding error.
    const int length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (length == 0 || at + length > bytes.size())
        return 0;
    const QString decoded = QString::fromUtf8(bytes.sliced(at, length));
    return decoded.size() >= 1 && !decoded.contains(QChar::ReplacementCharacter) && decoded.toUtf8() == bytes.sliced(at, length)
               ? length
               : 0;
}

// Writes bytes so that unescape, and replyText when dollars is set, read the same bytes back.
// Dollars are doubled only for a pattern's reply, because elsewhere $$ would be read as two of
// them.
void appendEscaped(QString &out, QByteArrayView bytes, const gateway::Codec &codec, bool dollars)
{
    const bool utf8 = codec.charset() == "UTF-8";
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const uchar c = uchar(bytes[i]);
        if (c == '"' || c == '\\') {
            out += u'\\';
            out += QLatin1Char(char(c));
        } else if (c == '$' && dollars) {
            out += u"$$";
        } else if (c == '\r') {
            out += u"\\r";
        } else if (c == '\n') {
            out += u"\\n";
        } else if (c == '\t') {
            out += u"\\t";
        } else if (c >= 0x20 && c < 0x7F) {
            // Reached with quotes, backslashes and any dollar sign to be doubled already dealt
            // with, so the rest of printable ASCII goes out as it is.
            out += QLatin1Char(char(c));
        } else if (const int length = utf8 && c >= 0x80 ? utf8Length(bytes, i) : 0;
                   length > 0 && !(length == 2 && c == 0xC2 && uchar(bytes[i + 1]) < 0xA0)) {
            // Characters as themselves, for a person to read; C1 controls as bytes.
            out += QString::fromUtf8(bytes.sliced(i, length));
            // The loop adds the last 1 itself.
            i += length - 1;
        } else {
            // Two digits at all times: byte 7 becomes \x07. In a set other than UTF-8, bytes from
            // 0x80 up end here as well.
            out += u"\\x"_s + QString::number(c, 16).toUpper().rightJustified(2, u'0');
        }
    }
}

QString writeReplyText(const ReplyText &text, const gateway::Codec &codec, bool dollars)
{
    QString out = u"\""_s;
    for (const auto &part : text.parts) {
        // A part that is not bytes is a group number. It has one digit, so a literal digit behind
        // it is not read as part of it.
        if (const auto *bytes = std::get_if<QByteArray>(&part))
            appendEscaped(out, *bytes, codec, dollars);
        else
            out += u'$' + QString::number(std::get<int>(part));
    }
    return out + u'"';
}

QString ms(int value)
{
    return QString::number(value) + u"ms"_s;
}

} // namespace

// The quotes are put on even where a bare word would do, so a text such as connect, or one that
// starts with a slash, is read back as a text.
QString quotedText(QByteArrayView bytes, const gateway::Codec &codec)
{
    QString out = u"\""_s;
    appendEscaped(out, bytes, codec, false);
    return out + u'"';
}

Rules parseRules(QByteArrayView source, const gateway::Codec &codec, const QString &fileName)
{
    Rules out;
    if (source.size() > runner::maxSourceBytes) {
        out.error = runner::tooLongError(fileName, u"rules file");
        return out;
    }
    // From a rule's key to its group number; members counts the rules each group has so far.
    QHash<QString, int> groups;
    QHash<int, int> members;
    out.error = runner::forEachLine(source, codec, fileName, [&](int lineNumber, QStringView content) {
        // Tested before the line is parsed, so a file with exactly maxRules rules passes and the
        // next rule is the error.
        if (out.rules.size() == maxRules)
            return u"more than %1 rules, the most a rules file may hold"_s.arg(maxRules);
        Rule rule;
        rule.line = lineNumber;
        if (QString error = parseRule(content, rule, codec); !error.isEmpty())
            return error;
        if (const QString key = groupKey(rule); !key.isEmpty()) {
            auto found = groups.find(key);
            // Groups are numbered from 0 as they first appear. Rules for A, B and A again get
            // groups 0, 1, 0 and places 0, 0, 1 within them.
            if (found == groups.end())
                found = groups.insert(key, out.groups++);
            rule.group = *found;
            rule.indexInGroup = members[rule.group]++;
        }
        out.rules << std::move(rule);
        return QString();
    });
    if (out.error.isEmpty() && out.rules.isEmpty())
        out.error = u"%1: no rules: the file is empty or holds only blank lines and comments"_s.arg(fileName);
    // On an error the rules read so far go too, so a caller does not get half a file.
    if (!out.error.isEmpty()) {
        out.rules.clear();
        out.groups = 0;
    }
    return out;
}

// The reverse of parseRule for one line, without a line end. A step closing the connection after
// 30 ms, for the text a, gives on "a" close after 30ms.
QString writeRule(const Rule &rule, const gateway::Codec &codec)
{
    QString line;
    switch (rule.kind) {
    case Rule::Exact:
        line = u"on "_s + quotedText(rule.text, codec);
        break;
    case Rule::Prefix:
        line = u"on prefix "_s + quotedText(rule.text, codec);
        break;
    case Rule::Pattern:
        line = u"on /"_s + rule.pattern + u'/';
        break;
    case Rule::Connect:
        line = u"on connect"_s;
        break;
    case Rule::Every:
        line = u"every "_s + ms(rule.everyMs);
        break;
    case Rule::Otherwise:
        line = u"otherwise"_s;
        break;
    }
    // A silent rule has no steps to print, and parseAnswer lets nothing follow the word.
    if (rule.silent)
        return line + u" silent"_s;
    for (qsizetype i = 0; i < rule.steps.size(); ++i) {
        const Step &step = rule.steps[i];
        line += i == 0 ? u" "_s : u" then "_s;
        switch (step.kind) {
        case Step::Reply:
            // Dollars are doubled under the same condition by which the reader gives them a
            // meaning: a pattern rule.
            line += u"reply "_s + writeReplyText(step.text, codec, rule.kind == Rule::Pattern);
            break;
        case Step::Flood:
            line += u"flood %1 %2"_s.arg(QString::number(step.floodCount), step.floodLines ? u"lines" : u"bytes");
            break;
        case Step::Close:
            line += u"close"_s;
            break;
        case Step::Reset:
            line += u"reset"_s;
            break;
        }
        // No delay is printed for 0, since a step read without one starts at once after parsing
        // with the same value left in place.
        if (step.afterMs > 0)
            line += u" after "_s + ms(step.afterMs);
        if (step.pieceBytes > 0)
            line += u" in %1-byte pieces every %2"_s.arg(QString::number(step.pieceBytes), ms(step.pieceEveryMs));
    }
    return line;
}

} // namespace sim
