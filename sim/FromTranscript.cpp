/*
 * Turns a recorded session into the text of a rules file. The lines are gathered in order into
 * exchanges, a sent text with the replies that came after it, and then one rule is printed per
 * exchange through writeRule. On the way a line's shown text goes back to characters in unshown
 * and to bytes in the codec. The time of the previous line is carried along, so the delays rest on
 * the lines standing in the order they were recorded.
 */
#include "FromTranscript.h"

#include "Rules.h"

#include "runner/ScriptText.h"
#include "runner/Transcript.h"

#include "link/Codec.h"

#include <optional>

namespace sim {

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 dayMs = 24 * 60 * 60 * 1000;

// Gives -1 for what is no hex number, an empty text included, so callers test the range before
// they use the value.
int hexValue(QStringView digits)
{
    bool ok = false;
    const int value = digits.toInt(&ok, 16);
    return ok ? value : -1;
}

// "HH:MM:SS.mmm": the milliseconds since midnight.
std::optional<qint64> timeOfDay(QStringView text)
{
    if (text.size() != 12 || text[2] != u':' || text[5] != u':' || text[8] != u'.')
        return std::nullopt;
    // For 01:02:03.004 the parts become 1, 2, 3 and 4, and the result is 3723004.
    qint64 parts[4] = {};
    const qsizetype starts[4] = {0, 3, 6, 9};
    const qsizetype lengths[4] = {2, 2, 2, 3};
    for (int i = 0; i < 4; ++i) {
        for (const QChar c : text.sliced(starts[i], lengths[i])) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            parts[i] = parts[i] * 10 + (c.unicode() - u'0');
        }
    }
    // A second of 60 passes, as a clock may show one for a leap second.
    if (parts[0] > 23 || parts[1] > 59 || parts[2] > 60)
        return std::nullopt;
    return ((parts[0] * 60 + parts[1]) * 60 + parts[2]) * 1000 + parts[3];
}

struct Exchange
{
    QByteArray sent;
    // Set for what arrived before the first send; sent is then empty.
    bool connect = false;
    QList<std::pair<int, QByteArray>> replies; // delay in ms, bytes
};

} // namespace

QString unshown(QStringView shown, bool escapes)
{
    QString out;
    out.reserve(shown.size());
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const char16_t c = shown[i].unicode();
        if (escapes) {
            // A backslash at the very end stays a backslash, as does one that starts no escape
            // known below.
            if (c != u'\\' || i + 1 == shown.size()) {
                out += QChar(c);
                continue;
            }
            const char16_t next = shown[i + 1].unicode();
            if (next == u'r' || next == u'n' || next == u't' || next == u'\\') {
                out += next == u'r' ? u'\r' : next == u'n' ? u'\n' : next == u't' ? u'\t' : u'\\';
                ++i;
            } else if (next == u'x' && i + 3 < shown.size() && hexValue(shown.sliced(i + 2, 2)) >= 0) {
                out += QChar(char16_t(hexValue(shown.sliced(i + 2, 2))));
                i += 3;
            } else if (next == u'u' && i + 2 < shown.size() && shown[i + 2] == u'{') {
                const qsizetype close = shown.indexOf(u'}', i + 3);
                const int code = close > 0 ? hexValue(shown.sliced(i + 3, close - i - 3)) : -1;
                if (code < 0 || code > 0x10FFFF) {
                    out += QChar(c);
                    continue;
                }
                out += QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1);
                i = close;
            } else {
                out += QChar(c);
            }
            continue;
        }
        // A control's picture lies 0x2400 above it, so U+240D gives 0x0D. DEL does not fit that
        // offset and has its own branch.
        if (c >= 0x2400 && c <= 0x241F) {
            out += QChar(char16_t(c - 0x2400));
        } else if (c == 0x2421) {
            out += QChar(char16_t(0x7F));
        } else if (c == 0x2039 && i + 3 < shown.size() && shown[i + 3] == u'\u203A'
                   && hexValue(shown.sliced(i + 1, 2)) >= 0x80 && hexValue(shown.sliced(i + 1, 2)) <= 0x9F) {
            out += QChar(char16_t(hexValue(shown.sliced(i + 1, 2))));
            i += 3;
        } else {
            out += QChar(c);
        }
    }
    return out;
}

Converted rulesFromTranscript(QByteArrayView source, const gateway::Codec &codec, const QString &fileName)
{
    Converted out;
    const bool escapes = runner::VisibleText(codec).escapes();
    QList<Exchange> exchanges;
    std::optional<qint64> last;
    out.error = runner::forEachLine(source, codec, fileName, [&](int, QStringView content) {
        const std::optional<qint64> time = timeOfDay(content.first(std::min<qsizetype>(12, content.size())));
        if (!time || content.size() < 14 || content[12] != u' ' || (content[13] != u'>' && content[13] != u'<')
            || (content.size() > 14 && content[14] != u' ')) {
            return u"not a line of qm271d-run's transcript (HH:MM:SS.mmm > TEXT or HH:MM:SS.mmm < TEXT): %1"_s.arg(
                runner::quotedForMessage(content, 40));
        }
        // The text starts at index 15, after the time, a blank, the arrow and another blank. A
        // line that ends sooner has an empty text.
        const QByteArray bytes = codec.encode(unshown(content.size() > 15 ? content.sliced(15) : QStringView(), escapes));
        // Counted from the line before, not from the send: a send at .000 with reads at .030 and
        // .050 gives 30 and 20. From 23:59:59.990 to 00:00:00.010 the difference is negative, and
        // a day added makes it 20.
        qint64 delay = last ? *time - *last : 0;
        if (delay < 0)
            delay += dayMs; // past midnight
        delay = std::min<qint64>(delay, runner::longestDurationMs);
        if (content[13] == u'>') {
            // Returning here also leaves last alone, so the next delay is counted from the line
            // before the empty send.
            if (bytes.isEmpty())
                return QString(); // an empty send: what follows answers the text before it
            exchanges.append(Exchange{bytes, false, {}});
        } else {
            // Only the first exchange can be the connect one: after it the list is no longer
            // empty.
            if (exchanges.isEmpty())
                exchanges.append(Exchange{{}, true, {}});
            if (!bytes.isEmpty())
                exchanges.back().replies.append({int(delay), bytes});
        }
        last = time;
        return QString();
    });
    if (!out.error.isEmpty())
        return out;
    if (exchanges.isEmpty()) {
        out.error = u"%1: no sends and no reads: not a transcript of qm271d-run"_s.arg(fileName);
        return out;
    }
    out.rules = u"# Made by qm271d-sim --from %1: each text the client sent, answered with what arrived after\n"
                "# it and when, as recorded. Read and edit freely; a text sent again answers with its next\n"
                "# rule, and the last one again after that.\n"_s.arg(fileName);
    // A text sent twice gives two rules with the same text, in recorded order; parseRules puts
    // them in one group when it reads them.
    for (const Exchange &exchange : exchanges) {
        Rule rule;
        rule.kind = exchange.connect ? Rule::Connect : Rule::Exact;
        rule.text = exchange.sent;
        rule.silent = exchange.replies.isEmpty();
        for (const auto &[delay, bytes] : exchange.replies) {
            Step step;
            step.afterMs = delay;
            step.text.parts << bytes;
            rule.steps << step;
        }
        out.rules += writeRule(rule, codec) + u'\n';
    }
    return out;
}

} // namespace sim
