/*
 * Turns script source into steps, one for each line that holds one. forEachLine cuts and decodes
 * the source, parseLine chooses the kind of step by the line's first word, and the rest of the
 * line goes to parseCommand, parseExpect or the shared text helpers. The parsers word an error
 * without its place; forEachLine puts file and line before it. parseScript gathers the steps of a
 * whole source, and parseScriptLine takes the same path for a single line, so both accept and
 * refuse the same lines.
 */
#include "Script.h"

#include "Transcript.h"

#include "link/Codec.h"
#include "ScriptText.h"

#include <optional>

namespace runner {

namespace {

using namespace Qt::StringLiterals;

QString commandUsage(commands::Command command)
{
    return (QStringList{commands::commandName(command)} + commands::fieldNames(command)).join(u' ');
}

// Either step is set, or error says why there is none.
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
    // A quoted empty argument counts as one. Three words for a command of two fields give "NAME
    // takes 2 arguments (NAME FIELD1 FIELD2), not 3".
    if (arguments->size() != expected) {
        const QString takes = expected == 0   ? u"takes no argument"_s
                              : expected == 1 ? u"takes 1 argument"_s
                                              : u"takes %1 arguments"_s.arg(expected);
        return {std::nullopt, u"%1 %2 (%3), not %4"_s.arg(commands::commandName(command), takes,
                                                          commandUsage(command), QString::number(arguments->size()))};
    }
    return {Step{lineNumber, CommandStep{command, *arguments}}, {}};
}

// The limit is split off while the escapes are still in the text, and the escapes are worked out
// last, so that an escaped quote is not taken for the closing one.
LineResult parseExpect(QStringView rest, int lineNumber)
{
    if (rest.isEmpty())
        return {std::nullopt, u"expect needs a text"_s};
    QStringView text = rest;
    int withinMs = defaultExpectMs;
    if (rest.front() == u'"') {
        // For "a\"b" within 500ms the closing quote is at index 5: text becomes a\"b, and after is
        // within 500ms.
        const qsizetype end = closingQuote(rest);
        if (end < 0)
            return {std::nullopt, u"the expected text has no closing quote"_s};
        text = rest.sliced(1, end - 1);
        const QStringView after = skipBlanks(rest.sliced(end + 1));
        if (!after.isEmpty()) {
            const QList<QStringView> words = after.split(u' ', Qt::SkipEmptyParts);
            // Wrong words and a wrong duration both end as -1, which no valid duration gives, so
            // one check refuses both.
            withinMs = words.size() == 2 && words[0] == u"within" ? parseDuration(words[1]) : -1;
            if (withinMs < 0)
                return {std::nullopt, u"only \"within DURATION\" may follow the quoted text, as in within 500ms"_s};
        }
    } else {
        // A trailing "within DURATION" is the limit. A text that itself ends in "within" and
        // one more word is written in quotes: a mistyped limit must not become text to wait for.
        qsizetype lastBlank = rest.size() - 1;
        while (lastBlank > 0 && !isBlank(rest[lastBlank]))
            --lastBlank;
        // Zero means that no blank stands after the first character: the rest is a single word and
        // has no limit.
        if (lastBlank > 0) {
            QStringView before = rest.first(lastBlank);
            while (!before.isEmpty() && isBlank(before.back()))
                before.chop(1);
            // For login ok within 1.5s, before is "login ok within", candidate becomes "login ok"
            // and the limit 1500 ms. A within that is only the end of a longer word, or that has
            // no text before it, stays part of the text: within 5s waits for just those words, for
            // the default time.
            if (before.endsWith(u"within")) {
                QStringView candidate = before.chopped(6);
                if (!candidate.isEmpty() && isBlank(candidate.back())) {
                    while (!candidate.isEmpty() && isBlank(candidate.back()))
                        candidate.chop(1);
                    if (!candidate.isEmpty()) {
                        const QStringView word = rest.sliced(lastBlank + 1);
                        const int duration = parseDuration(word);
                        if (duration < 0) {
                            return {std::nullopt,
                                    u"within takes a duration such as 500ms or 1.5s, not %1: a text that ends so "
                                    "is written in double quotes"_s.arg(quotedForMessage(word, 40))};
                        }
                        text = candidate;
                        withinMs = duration;
                    }
                }
            }
        }
    }
    // Without a codec the result is characters, not bytes, since the text is compared with decoded
    // text.
    Unescaped unescaped = unescape(text, nullptr);
    if (!unescaped.error.isEmpty())
        return {std::nullopt, unescaped.error};
    // Catches a pair of quotes with nothing between them, which the check at the top lets through.
    // Every text contains the empty one, so such a step would wait for nothing.
    if (unescaped.text.isEmpty())
        return {std::nullopt, u"expect needs a text"_s};
    return {Step{lineNumber, ExpectStep{unescaped.text, withinMs}}, {}};
}

// Expects a line as forEachLine hands it over, starting with a non-blank character; the keyword is
// then never empty.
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
        // With the codec the result is bytes, ready to send. A send without text is no error and
        // gives a step with no bytes.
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
    if (keyword == u"reconnect") {
        if (!skipBlanks(rest).isEmpty())
            return {std::nullopt, u"reconnect takes no argument"_s};
        return {Step{lineNumber, ReconnectStep{}}, {}};
    }
    // Looked up after the fixed keywords, so these win over a command of the same name.
    if (const std::optional<commands::Command> command = commands::commandNamed(keyword))
        return parseCommand(*command, rest, lineNumber);
    return {std::nullopt, u"unknown step %1: a line is send, wait, expect, reconnect or a command (qm271d-run --help lists them)"_s.arg(
                              VisibleText(codec).quoted(keyword, 40))};
}

} // namespace

Script parseScript(QByteArrayView source, const gateway::Codec &codec, const QString &fileName)
{
    Script script;
    if (source.size() > maxSourceBytes) {
        script.error = tooLongError(fileName, u"script");
        return script;
    }
    script.error = forEachLine(source, codec, fileName, [&](int lineNumber, QStringView content) {
        // Tested before the line is parsed, so the first line beyond the limit is the one named.
        // Steps are added one at a time, so equality is enough.
        if (script.steps.size() == maxScriptSteps) {
            return u"more than %1 steps, the most a script may hold: --repeat runs the steps again"_s.arg(
                maxScriptSteps);
        }
        LineResult result = parseLine(content, lineNumber, codec);
        if (!result.step)
            return result.error;
        script.steps << std::move(*result.step);
        return QString();
    });
    if (script.error.isEmpty() && script.steps.isEmpty())
        script.error = u"%1: no steps: the script is empty or holds only blank lines and comments"_s.arg(fileName);
    // Steps from the lines before the wrong one are already in the list; a caller must not get
    // half a script.
    if (!script.error.isEmpty())
        script.steps.clear();
    return script;
}

// line must hold a single line: after a second one, step would be that of the last line parsed.
ScriptLine parseScriptLine(QByteArrayView line, const gateway::Codec &codec, const QString &fileName, int lineNumber)
{
    ScriptLine result;
    if (line.endsWith('\n'))
        line.chop(1);
    result.error = forEachLine(
        line, codec, fileName,
        [&](int number, QStringView content) {
            LineResult parsed = parseLine(content, number, codec);
            result.step = std::move(parsed.step);
            return parsed.error;
        },
        lineNumber);
    return result;
}

} // namespace runner
