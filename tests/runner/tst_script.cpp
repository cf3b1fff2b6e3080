/*
 * Checks that script text becomes the expected steps, or the expected message and no steps. Table
 * rows hold a source and its outcome; describe() flattens a step into one string, so a row
 * compares as plain text. The steps and errors tables go through both parse(), which takes the
 * whole source, and parseByLine(), which feeds one line at a time, and the two must agree wherever
 * a message belongs to a line. Size limits are checked on the parsed script itself, durations on
 * parseDuration() alone, and the last test builds a line for each command from its field count.
 */
#include "runner/Script.h"

#include "link/Codec.h"

#include <QRegularExpression>
#include <QTest>

using commands::Command;
using namespace Qt::StringLiterals;

namespace {

// A step as one line of text, so that table rows compare whole steps at a glance.
QString describe(const runner::Step &step)
{
    // The line number leads, so a row also proves that skipped lines were counted. A command step
    // reads like "1: curtain-move[54297|50]".
    QString text = QString::number(step.line) + u": "_s;
    if (const auto *command = std::get_if<runner::CommandStep>(&step.action))
        return text + commands::commandName(command->command) + u'[' + command->fields.join(u'|') + u']';
    // Hexadecimal shows the bytes left after escapes and character set are applied, so a CR or a
    // NUL is visible in a failure. No bytes give "send " with its trailing blank.
    if (const auto *send = std::get_if<runner::SendStep>(&step.action))
        return text + u"send "_s + QString::fromLatin1(send->bytes.toHex(' '));
    if (const auto *wait = std::get_if<runner::WaitStep>(&step.action))
        return text + u"wait "_s + QString::number(wait->milliseconds);
    if (std::holds_alternative<runner::ReconnectStep>(step.action))
        return text + u"reconnect"_s;
    // The last kind is taken with std::get, which throws on a kind that has no branch above, so a
    // new step type cannot pass for an expect.
    const auto &expect = std::get<runner::ExpectStep>(step.action);
    return text + u"expect ["_s + expect.text + u"] "_s + QString::number(expect.withinMs);
}

QStringList parse(const QByteArray &source, QString *error = nullptr)
{
    const runner::Script script = runner::parseScript(source, gateway::Codec("UTF-8"), u"s.txt"_s);
    // Written even when empty, so a string used for an earlier parse does not keep its old
    // message.
    if (error)
        *error = script.error;
    QStringList steps;
    for (const runner::Step &step : script.steps)
        steps << describe(step);
    return steps;
}

// The same source a line at a time, as --follow reads it: the steps up to the first wrong line.
QStringList parseByLine(const QByteArray &source, QString *error)
{
    QStringList steps;
    // Raised before each call, so the first line is 1 and blank or comment lines count too.
    int number = 0;
    // Splitting removes the LF and leaves a CR for parseScriptLine to handle. A source ending in
    // LF yields one last empty piece, which must give neither step nor error.
    for (const QByteArray &line : source.split('\n')) {
        const runner::ScriptLine result = runner::parseScriptLine(line, gateway::Codec("UTF-8"), u"s.txt"_s, ++number);
        // The caller's string is written only here. A source without a wrong line leaves it as it
        // was, so it has to be empty beforehand.
        if (!result.error.isEmpty()) {
            *error = result.error;
            return steps;
        }
        // Blank lines and comments come back with no step and no error.
        if (result.step)
            steps << describe(*result.step);
    }
    return steps;
}

} // namespace

// Qt Test calls each _data slot before the slot it is named after, then runs that slot once per
// row. The column names and types in the first must match the QFETCH lines in the second.
class TestScript : public QObject
{
    Q_OBJECT

private slots:
    void steps_data();
    void steps();
    void errors_data();
    void errors();
    void bounds_data();
    void bounds();
    void durations_data();
    void durations();
    void everyCommandNameIsAStep();
};

// Valid sources only, each with its steps in the form describe() writes. Both parsers must give
// the same list.
void TestScript::steps_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QStringList>("steps");

    QTest::newRow("command without fields") << QByteArray("host-test\n") << QStringList{u"1: host-test[]"_s};
    QTest::newRow("command with two fields") << QByteArray("curtain-move 54297 50") << QStringList{u"1: curtain-move[54297|50]"_s};
    QTest::newRow("blanks and tabs between arguments")
        << QByteArray("  dimmer-set\t54297   80  ") << QStringList{u"1: dimmer-set[54297|80]"_s};
    // The quotes go and their content stays whole: the first field keeps its outer blanks and
    // comma, and "" counts as a second, empty field, seen as nothing after the bar.
    QTest::newRow("quoted arguments keep blanks, commas and emptiness")
        << QByteArray(R"(dimmer-set " 1,2 " "")") << QStringList{u"1: dimmer-set[ 1,2 |]"_s};
    QTest::newRow("quote and backslash inside quotes")
        << QByteArray(R"(light-read "a\"b\\c")") << QStringList{uR"(1: light-read[a"b\c])"_s};
    QTest::newRow("unquoted backslash is itself") << QByteArray(R"(light-read a\b)") << QStringList{uR"(1: light-read[a\b])"_s};
    QTest::newRow("comments, blank lines and CRLF are skipped")
        << QByteArray("# start\r\n\r\n   \r\n  # indented\r\nnetwork-send\r\n")
        << QStringList{u"5: network-send[]"_s};
    // One blank separates the word from its text. The second blank is already data, hence the
    // leading 20, and the trailing blank is sent as well.
    QTest::newRow("send keeps the rest of the line")
        << QByteArray("send  a b ") << QStringList{u"1: send 20 61 20 62 20"_s};
    // \xFF gives the single byte ff, not the encoding of a character, and \x00 is the way to send
    // a NUL, which the source itself may not contain.
    QTest::newRow("send escapes") << QByteArray(R"(send \r\n\t\\\x00\xFF\")")
                                  << QStringList{u"1: send 0d 0a 09 5c 00 ff 22"_s};
    QTest::newRow("send of a non-ASCII text in the character set")
        << QByteArray("send 开灯") << QStringList{u"1: send e5 bc 80 e7 81 af"_s};
    // Of the two CRs, the one next to the LF belongs to the line end and the other is sent as 0d.
    QTest::newRow("send with CRLF line end loses the CR only") << QByteArray("send x\r\r\n")
                                                             << QStringList{u"1: send 78 0d"_s};
    QTest::newRow("empty send") << QByteArray("send") << QStringList{u"1: send "_s};
    QTest::newRow("wait") << QByteArray("wait 200ms\nwait 1.5s") << QStringList{u"1: wait 200"_s, u"2: wait 1500"_s};
    QTest::newRow("reconnect") << QByteArray("reconnect\nreconnect  \r\n") << QStringList{u"1: reconnect"_s, u"2: reconnect"_s};
    QTest::newRow("expect with the default limit") << QByteArray("expect OK") << QStringList{u"1: expect [OK] 2000"_s};
    QTest::newRow("expect within") << QByteArray("expect OK, done within 500ms")
                                   << QStringList{u"1: expect [OK, done] 500"_s};
    // No word follows "within", so it is part of the text and the default of 2000 ms holds.
    QTest::newRow("expect whose last word is within") << QByteArray("expect ready within")
                                                      << QStringList{u"1: expect [ready within] 2000"_s};
    // No text would be left if this were a limit, so both words are the expected text.
    QTest::newRow("expect of within alone and a duration") << QByteArray("expect within 5s")
                                                           << QStringList{u"1: expect [within 5s] 2000"_s};
    // Without the quotes the same line is an error, as the row "within and a word" shows.
    QTest::newRow("text ending in within and a word, quoted")
        << QByteArray(R"(expect "ready within reach")") << QStringList{u"1: expect [ready within reach] 2000"_s};
    // The inner "within 1s" is text and only the one after the closing quote sets the limit, 3000
    // ms. Here \r\n is decoded, while a quoted command argument refuses such escapes.
    QTest::newRow("quoted expect may hold anything")
        << QByteArray(R"(expect "a \"b\" within 1s\r\n" within 3s)")
        << QStringList{u"1: expect [a \"b\" within 1s\r\n] 3000"_s};
    QTest::newRow("expect of an ASCII byte by escape") << QByteArray(R"(expect \x41\t)")
                                                      << QStringList{u"1: expect [A\t] 2000"_s};
    // 1 << 20 is 1048576 digits in one field: a line has no lower limit of its own, and the whole
    // stays under maxSourceBytes.
    QTest::newRow("a line of a megabyte") << QByteArray("light-read " + QByteArray(1 << 20, '7'))
                                          << QStringList{u"1: light-read["_s + QString(1 << 20, u'7') + u']'};
    // parseByLine() gets this source too, so the mark must also be skipped when the first line
    // comes alone.
    QTest::newRow("a leading byte-order mark is skipped")
        << QByteArray("\xEF\xBB\xBFhost-test\n") << QStringList{u"1: host-test[]"_s};
    QTest::newRow("a byte-order mark after the start is text")
        << QByteArray("send \xEF\xBB\xBF") << QStringList{u"1: send ef bb bf"_s};
    // Decoders put this character in place of invalid bytes, so finding it in the decoded text
    // does not prove that the source was invalid.
    QTest::newRow("U+FFFD written as itself is text") << QByteArray("send \xEF\xBF\xBD")
                                                      << QStringList{u"1: send ef bf bd"_s};
    QTest::newRow("a comment may hold anything but NUL and invalid bytes")
        << QByteArray("# \x01\x7F 注释\nhost-test") << QStringList{u"2: host-test[]"_s};
    QTest::newRow("line numbers count skipped lines")
        << QByteArray("host-test\n#\n\nradio-learn\n") << QStringList{u"1: host-test[]"_s, u"4: radio-learn[]"_s};
}

void TestScript::steps()
{
    QFETCH(QByteArray, source);
    QFETCH(QStringList, steps);
    QString error;
    QCOMPARE(parse(source, &error), steps);
    QCOMPARE(error, QString());
    QCOMPARE(parseByLine(source, &error), steps);
    QCOMPARE(error, QString());
}

// Each source has one message as its outcome. Those that start with "s.txt:" and a number belong
// to a line; the others concern the whole script.
void TestScript::errors_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("error");

    QTest::newRow("unknown step") << QByteArray("host-test\nlight-on 1")
                                  << uR"(s.txt:2: unknown step "light-on": a line is send, wait, expect, reconnect or a command (qm271d-run --help lists them))"_s;
    QTest::newRow("names are exact") << QByteArray("Host-Test")
                                     << uR"(s.txt:1: unknown step "Host-Test": a line is send, wait, expect, reconnect or a command (qm271d-run --help lists them))"_s;
    QTest::newRow("too few arguments") << QByteArray("curtain-move 54297")
                                       << u"s.txt:1: curtain-move takes 2 arguments (curtain-move ADDRESS TRAVEL), not 1"_s;
    QTest::newRow("reconnect with an argument") << QByteArray("reconnect now")
                                                << u"s.txt:1: reconnect takes no argument"_s;
    QTest::newRow("too many arguments") << QByteArray("\n\nhost-test now")
                                        << u"s.txt:3: host-test takes no argument (host-test), not 1"_s;
    // The bare word has 0 fields. An empty field written as "" would count as 1 and be accepted.
    QTest::newRow("an empty field must be quoted") << QByteArray("light-read")
                                                   << u"s.txt:1: light-read takes 1 argument (light-read ADDRESS), not 0"_s;
    QTest::newRow("unclosed quote") << QByteArray(R"(light-read "56354)")
                                    << u"s.txt:1: a quoted argument has no closing quote"_s;
    // The quote after 56 closes the argument, so the 3 behind it is the wrong character.
    QTest::newRow("text glued to a closing quote") << QByteArray(R"(light-read "56"354)")
                                                   << u"s.txt:1: a blank must follow the closing quote of an argument"_s;
    QTest::newRow("quote inside an argument") << QByteArray(R"(light-read 56"354")")
                                              << u"s.txt:1: a quote inside an argument: put the whole argument in quotes"_s;
    QTest::newRow("other escape inside quotes") << QByteArray(R"(light-read "\n")")
                                                << uR"(s.txt:1: inside quotes a backslash goes before " or \ only)"_s;
    QTest::newRow("unknown escape in send") << QByteArray(R"(send a\qb)")
                                            << uR"(s.txt:1: unknown escape \q: write \\ for a backslash)"_s;
    QTest::newRow("short hex escape") << QByteArray(R"(send \x4)") << uR"(s.txt:1: \x needs two hexadecimal digits)"_s;
    // The CR leaves with the line end before escapes are read, so the backslash really is last and
    // does not escape the CR.
    QTest::newRow("backslash at the end") << QByteArray("send a\\\r\n")
                                          << uR"(s.txt:1: a backslash ends the text: write \\ for a backslash)"_s;
    // An expected text is made of characters, not bytes, so an escape works there for ASCII such
    // as \x41 but not for FF, which send accepts.
    QTest::newRow("expect of a byte that is no character")
        << QByteArray(R"(expect \xFF)")
        << uR"(s.txt:1: \xff is no character of its own in an expected text: write the character itself)"_s;
    QTest::newRow("expect without text") << QByteArray("expect") << u"s.txt:1: expect needs a text"_s;
    QTest::newRow("expect of an empty quote") << QByteArray(R"(expect "")") << u"s.txt:1: expect needs a text"_s;
    QTest::newRow("unclosed expected text") << QByteArray(R"(expect "OK)")
                                            << u"s.txt:1: the expected text has no closing quote"_s;
    QTest::newRow("words after a quoted text") << QByteArray(R"(expect "OK" soon)")
                                               << uR"(s.txt:1: only "within DURATION" may follow the quoted text, as in within 500ms)"_s;
    QTest::newRow("bad duration") << QByteArray("wait 5 min")
                                  << uR"(s.txt:1: wait takes a duration such as 200ms or 1.5s, not "5 min")"_s;
    // The control character appears as its visible symbol, so a message cannot upset a terminal.
    QTest::newRow("control characters are shown in messages")
        << QByteArray("wait \x01s") << uR"(s.txt:1: wait takes a duration such as 200ms or 1.5s, not "␁s")"_s;
    QTest::newRow("empty script") << QByteArray() << u"s.txt: no steps: the script is empty or holds only blank lines and comments"_s;
    QTest::newRow("comments and blank lines only")
        << QByteArray("# nothing\n\n  \r\n\t# more\n")
        << u"s.txt: no steps: the script is empty or holds only blank lines and comments"_s;
    QTest::newRow("a byte-order mark alone")
        << QByteArray("\xEF\xBB\xBF") << u"s.txt: no steps: the script is empty or holds only blank lines and comments"_s;
    // The _ba literal keeps its full length, whereas a QByteArray built from a plain char pointer
    // would stop at the NUL. "send ab" fills columns 1 to 7, so the NUL is at 8.
    QTest::newRow("NUL byte") << "host-test\nsend ab\0c\n"_ba
                              << uR"(s.txt:2: a NUL byte at column 8: write \x00 for that byte)"_s;
    QTest::newRow("NUL byte in a comment") << "#\0\nhost-test"_ba
                                           << uR"(s.txt:1: a NUL byte at column 2: write \x00 for that byte)"_s;
    // The literal is split because B is a hexadecimal digit and would otherwise be read as part of
    // the \xFF escape.
    QTest::newRow("invalid byte in a send")
        << QByteArray("send A\xFF" "B") << uR"(s.txt:1: column 7: the byte FF is no text in UTF-8: write \xFF for that byte)"_s;
    // Columns count characters, not bytes: the wide character takes three bytes but only column 6,
    // so the bad byte is at column 7 although it is the ninth byte.
    QTest::newRow("invalid byte after a wide character")
        << QByteArray("host-test\nsend 开\x80") << uR"(s.txt:2: column 7: the byte 80 is no text in UTF-8: write \x80 for that byte)"_s;
    // The report names the first byte of the cut character, E5 at column 6, not the CR where
    // decoding breaks off.
    QTest::newRow("character cut at the line end")
        << QByteArray("send \xE5\xBC\r\nhost-test")
        << uR"(s.txt:1: column 6: the byte E5 is no text in UTF-8: write \xE5 for that byte)"_s;
    QTest::newRow("invalid byte in a comment") << QByteArray("# caf\xE9\nhost-test")
                                               << uR"(s.txt:1: column 6: the byte E9 is no text in UTF-8: write \xE9 for that byte)"_s;
    // With text before it and one word after it, an unquoted "within" is read as a limit. A word
    // that is no duration is then an error and does not silently become text with the default
    // limit.
    QTest::newRow("within and no duration: exponent")
        << QByteArray("expect NOPE within 1e12s")
        << uR"(s.txt:1: within takes a duration such as 500ms or 1.5s, not "1e12s": a text that ends so is written in double quotes)"_s;
    QTest::newRow("within and no duration: sign")
        << QByteArray("expect NOPE within -1s")
        << uR"(s.txt:1: within takes a duration such as 500ms or 1.5s, not "-1s": a text that ends so is written in double quotes)"_s;
    QTest::newRow("within and no duration: fraction of a millisecond")
        << QByteArray("expect NOPE within 1.5ms")
        << uR"(s.txt:1: within takes a duration such as 500ms or 1.5s, not "1.5ms": a text that ends so is written in double quotes)"_s;
    QTest::newRow("within and no duration: hexadecimal, after blanks and a tab")
        << QByteArray("expect NOPE  within\t0x10s")
        << uR"(s.txt:1: within takes a duration such as 500ms or 1.5s, not "0x10s": a text that ends so is written in double quotes)"_s;
    QTest::newRow("within and no duration: beyond a day")
        << QByteArray("expect NOPE within 86401s")
        << uR"(s.txt:1: within takes a duration such as 500ms or 1.5s, not "86401s": a text that ends so is written in double quotes)"_s;
    QTest::newRow("within and a word")
        << QByteArray("expect ready within reach")
        << uR"(s.txt:1: within takes a duration such as 500ms or 1.5s, not "reach": a text that ends so is written in double quotes)"_s;
    QTest::newRow("the first wrong line of several") << QByteArray("host-test\nwait x\nwait y")
                                                     << uR"(s.txt:2: wait takes a duration such as 200ms or 1.5s, not "x")"_s;
}

void TestScript::errors()
{
    QFETCH(QByteArray, source);
    QFETCH(QString, error);
    QString found;
    // A wrong line anywhere leaves nothing to run: the script is checked before it connects.
    QCOMPARE(parse(source, &found), QStringList());
    QCOMPARE(found, error);
    // A line's error is the same when the lines come one at a time; a script without steps is
    // no line's error, and input that ends so ends a run that follows it.
    found.clear();
    // The returned steps are ignored, since lines before the wrong one do give steps here:
    // "host-test" in the first row is one.
    parseByLine(source, &found);
    // Matches "s.txt:2: ..." but not "s.txt: no steps ...", for which the line parser must stay
    // silent.
    static const QRegularExpression lineError(u"^s\\.txt:\\d+: "_s);
    QCOMPARE(found, lineError.match(error).hasMatch() ? error : QString());
}

void TestScript::bounds_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("error");
    // Nine bytes a step, so a million steps take about 9 MB and reach the step limit well before
    // the byte limit.
    const QByteArray line("wait 0ms\n");
    QTest::newRow("the most steps")
        << line.repeated(runner::maxScriptSteps) << QString();
    // The comment is line maxScriptSteps + 1 and must not count as a step; host-test on the next
    // line is the one too many, hence + 2 in the message.
    QTest::newRow("one step more")
        << line.repeated(runner::maxScriptSteps) + "# a comment is no step\nhost-test\n"
        << u"s.txt:%1: more than 1000000 steps, the most a script may hold: --repeat runs the steps again"_s.arg(
               runner::maxScriptSteps + 2);
    // "send " takes 5 bytes, so the source is exactly maxSourceBytes long and one more x exceeds
    // it.
    QByteArray longest = "send " + QByteArray(runner::maxSourceBytes - 5, 'x');
    QTest::newRow("the most bytes") << longest << QString();
    QTest::newRow("one byte more") << longest + 'x'
                                   << u"s.txt: longer than 33554432 bytes (32 MiB), the most a script may hold"_s;
}

void TestScript::bounds()
{
    QFETCH(QByteArray, source);
    QFETCH(QString, error);
    // Reads the script directly, so a million steps are not turned into strings as parse() would
    // do.
    const runner::Script script = runner::parseScript(source, gateway::Codec("UTF-8"), u"s.txt"_s);
    QCOMPARE(script.error, error);
    // Steps exist exactly when there is no error: a script over a limit is refused whole, not cut
    // to the part that fits.
    QCOMPARE(script.steps.isEmpty(), !error.isEmpty());
}

// -1 stands for text that is no duration. It cannot be mistaken for a result, since 0 is the
// smallest one.
void TestScript::durations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("milliseconds");
    QTest::newRow("milliseconds") << u"200ms"_s << 200;
    QTest::newRow("zero") << u"0ms"_s << 0;
    QTest::newRow("seconds") << u"2s"_s << 2000;
    QTest::newRow("fraction of a second") << u"1.5s"_s << 1500;
    QTest::newRow("three decimals") << u"0.125s"_s << 125;
    // The upper limit is itself allowed: 86400 s times 1000 is 86400000 ms, and the next whole
    // second is refused.
    QTest::newRow("a day") << u"86400s"_s << 86400000;
    QTest::newRow("more than a day") << u"86401s"_s << -1;
    // The number fits in an int, so it is the limit of one day that refuses it, not an overflow.
    QTest::newRow("nine digits of milliseconds") << u"999999999ms"_s << -1;
    QTest::newRow("fraction of a millisecond") << u"1.5ms"_s << -1;
    // A fourth decimal would mean a fraction of a millisecond, here 1234.5 ms, which is refused
    // and not rounded.
    QTest::newRow("four decimals") << u"1.2345s"_s << -1;
    QTest::newRow("no unit") << u"200"_s << -1;
    QTest::newRow("sign") << u"-1s"_s << -1;
    QTest::newRow("blank inside") << u"1 s"_s << -1;
    QTest::newRow("point without digits") << u"1.s"_s << -1;
    QTest::newRow("unit alone") << u"ms"_s << -1;
    QTest::newRow("minutes") << u"1m"_s << -1;
}

void TestScript::durations()
{
    QFETCH(QString, text);
    QFETCH(int, milliseconds);
    QCOMPARE(runner::parseDuration(text), milliseconds);
}

void TestScript::everyCommandNameIsAStep()
{
    // A command named like one of the script's own words could never be reached.
    for (const Command command : commands::allCommands()) {
        const QString name = commands::commandName(command);
        QVERIFY(name != u"send" && name != u"wait" && name != u"expect");
        // Adds as many placeholder fields as the command takes, for example "curtain-move f0 f1"
        // for two.
        QString line = name;
        for (int i = 0; i < commands::fieldCount(command); ++i)
            line += u" f"_s + QString::number(i);
        QString error;
        const QStringList steps = parse(line.toUtf8(), &error);
        QCOMPARE(error, QString());
        // QCOMPARE leaves the test when it fails, so first() below is not called on an empty list.
        QCOMPARE(steps.size(), 1);
        // The bracket ends the name, so a longer command that begins with the same letters does
        // not match.
        QVERIFY2(steps.first().startsWith(u"1: "_s + name + u'['), qPrintable(steps.first()));
    }
}

QTEST_GUILESS_MAIN(TestScript)
#include "tst_script.moc"
