// Any bytes as a script: the parser either names one wrong line and gives no steps, or gives
// steps that, written out again in the script language's plainest form, read back the same.
#include "runner/Script.h"

#include "link/Codec.h"

#include <cstdint>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// A text in double quotes with every character that needs it escaped.
QString quoted(const QString &text, bool controlEscapes)
{
    // With controlEscapes a tab becomes \x09, two hex digits padded with a zero. Without it
    // control characters go out as they are, and only quotes and backslashes are escaped.
    QString out = u"\""_s;
    for (const QChar c : text) {
        if (c == u'"' || c == u'\\')
            out += u'\\';
        if (controlEscapes && c.unicode() < 0x20)
            out += u"\\x%1"_s.arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + u'"';
}

// Gives one step as a line without its line break, in a single spelling for each kind: a wait of
// 1500 is written as "wait 1500ms", whatever the source looked like.
QString writeOut(const runner::Step &step)
{
    if (const auto *command = std::get_if<runner::CommandStep>(&step.action)) {
        QString line = commands::commandName(command->command);
        for (const QString &field : command->fields)
            line += u' ' + quoted(field, false);
        return line;
    }
    if (const auto *send = std::get_if<runner::SendStep>(&step.action)) {
        QString line = u"send "_s;
        // Every byte is escaped, printable or not, so the result doesn't depend on quoting or on
        // the character set. The cast matters where char is signed: byte 0xFF has to give \xff,
        // not the digits of -1.
        for (const char byte : send->bytes)
            line += u"\\x%1"_s.arg(uchar(byte), 2, 16, QLatin1Char('0'));
        return line;
    }
    if (const auto *wait = std::get_if<runner::WaitStep>(&step.action))
        return u"wait %1ms"_s.arg(wait->milliseconds);
    if (std::holds_alternative<runner::ReconnectStep>(step.action))
        return u"reconnect"_s;
    // Only an expect step may be left here. std::get throws for any other alternative, so a new
    // kind of step needs its own branch above, and another in sameSteps.
    const auto &expect = std::get<runner::ExpectStep>(step.action);
    return u"expect "_s + quoted(expect.text, true) + u" within %1ms"_s.arg(expect.withinMs);
}

bool sameSteps(const runner::Step &a, const runner::Step &b)
{
    // Once the indexes match, b holds the same alternative as a, so the std::get calls on b below
    // can't throw. Line numbers aren't compared, as rewriting may move a step to another line.
    if (a.action.index() != b.action.index())
        return false;
    if (const auto *command = std::get_if<runner::CommandStep>(&a.action)) {
        const auto &other = std::get<runner::CommandStep>(b.action);
        return command->command == other.command && command->fields == other.fields;
    }
    if (const auto *send = std::get_if<runner::SendStep>(&a.action))
        return send->bytes == std::get<runner::SendStep>(b.action).bytes;
    if (const auto *wait = std::get_if<runner::WaitStep>(&a.action))
        return wait->milliseconds == std::get<runner::WaitStep>(b.action).milliseconds;
    // A reconnect carries nothing to compare, so the matching index is enough.
    if (std::holds_alternative<runner::ReconnectStep>(a.action))
        return true;
    const auto &expect = std::get<runner::ExpectStep>(a.action);
    const auto &other = std::get<runner::ExpectStep>(b.action);
    return expect.text == other.text && expect.withinMs == other.withinMs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView source(reinterpret_cast<const char *>(data), qsizetype(size));
    const gateway::Codec utf8("UTF-8");
    const runner::Script script = runner::parseScript(source, utf8, u"f"_s);
    // An error excludes steps: a script that is wrong at its last line must not hand back the ones
    // before it.
    if (!script.error.isEmpty()) {
        check(script.steps.isEmpty());
        check(script.error.startsWith(u"f:"_s));
        return 0;
    }
    // A script may be accepted with no steps at all. The text written then stays empty, and the
    // parser has to accept that as well.
    int lastLine = 0;
    QString written;
    for (const runner::Step &step : script.steps) {
        check(step.line > lastLine);
        lastLine = step.line;
        if (const auto *command = std::get_if<runner::CommandStep>(&step.action))
            check(command->fields.size() == commands::fieldCount(command->command));
        if (const auto *wait = std::get_if<runner::WaitStep>(&step.action))
            check(wait->milliseconds >= 0 && wait->milliseconds <= 86400000);
        // An empty text is refused, as there would be nothing to wait for. Unlike a wait, the time
        // limit is checked here only for not being negative.
        if (const auto *expect = std::get_if<runner::ExpectStep>(&step.action))
            check(!expect->text.isEmpty() && expect->withinMs >= 0);
        written += writeOut(step) + u'\n';
    }
    const runner::Script again = runner::parseScript(written.toUtf8(), utf8, u"f"_s);
    check(again.error.isEmpty());
    // Compared before the loop, so that a lost step aborts here instead of indexing past the end
    // of the second list.
    check(again.steps.size() == script.steps.size());
    for (qsizetype i = 0; i < script.steps.size(); ++i)
        check(sameSteps(script.steps[i], again.steps[i]));
    return 0;
}
