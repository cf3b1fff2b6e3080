/*
 * Checks the rules language by text alone: sources are parsed, written back one line per rule and
 * compared, and bad sources are compared with their full error message. The transcript converter
 * is held to the same syntax, because what it prints is fed to the same parser. Qt Test runs each
 * _data method before the test of the same name and then calls that test once per row, which
 * fetches its columns by name. No socket or child process takes part, so a failure here lies in
 * parsing, writing or converting.
 */
#include "sim/FromTranscript.h"
#include "sim/Rules.h"

#include "link/Codec.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Built on first use and kept until the process ends, so the tests share one codec whatever the
// machine's locale is.
const gateway::Codec &utf8()
{
    static const gateway::Codec codec("UTF-8");
    return codec;
}

// The rules as the lines writeRule gives back, each after its line number.
QStringList parse(const QByteArray &source, QString *error = nullptr)
{
    // The name given here is the one error messages start with, as in "r.rules:2: ...".
    const sim::Rules rules = sim::parseRules(source, utf8(), u"r.rules"_s);
    // The error is handed out beside the lines, so that one call can show both the message and
    // whether rules came back with it.
    if (error)
        *error = rules.error;
    QStringList lines;
    // The line number goes in front so that a miscount over comments or blank lines shows up as a
    // wrong result.
    for (const sim::Rule &rule : rules.rules)
        lines << QString::number(rule.line) + u": "_s + sim::writeRule(rule, utf8());
    return lines;
}

} // namespace

// Qt Test finds the private slots through the meta-object, so a new test must be declared here,
// and a table must be named after its test with _data added.
class TestRules : public QObject
{
    Q_OBJECT

private slots:
    void rules_data();
    void rules();
    void errors_data();
    void errors();
    void sameMatchAnswersInTurn();
    void writtenRulesReadBackTheSame();
    void fromTranscript_data();
    void fromTranscript();
    void fromTranscriptErrors_data();
    void fromTranscriptErrors();
};

// The second column is the written form, not the source: texts come back quoted, durations in
// milliseconds, and a delay before the pieces. A row therefore fixes both what is accepted and how
// it is normalised.
void TestRules::rules_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QStringList>("rules");

    QTest::newRow("exact text, bare and quoted")
        << QByteArray("on HOST-TEST-START reply OK\non \"a b\" reply \"c \\\"d\\\"\"")
        << QStringList{u"1: on \"HOST-TEST-START\" reply \"OK\""_s, u"2: on \"a b\" reply \"c \\\"d\\\"\""_s};
    QTest::newRow("escapes in both texts")
        << QByteArray(R"(on A\r\n reply "\x00\xFF\t\\")") << QStringList{uR"(1: on "A\r\n" reply "\x00\xFF\t\\")"_s};
    QTest::newRow("delay and pieces in either order")
        << QByteArray("on A reply B in 1-byte pieces every 5ms after 30ms")
        << QStringList{u"1: on \"A\" reply \"B\" after 30ms in 1-byte pieces every 5ms"_s};
    // 1.5s is written as 1500ms. Each step keeps a delay of its own, and a step without one is
    // written without after.
    QTest::newRow("several replies, then close")
        << QByteArray("on A reply B then reply C after 1.5s then close after 10ms")
        << QStringList{u"1: on \"A\" reply \"B\" then reply \"C\" after 1500ms then close after 10ms"_s};
    QTest::newRow("prefix, connect, every, otherwise")
        << QByteArray("on prefix ZIGBEE_ reply X\non connect reply HI\nevery 2s reply T\notherwise silent")
        << QStringList{u"1: on prefix \"ZIGBEE_\" reply \"X\""_s, u"2: on connect reply \"HI\""_s,
                       u"3: every 2000ms reply \"T\""_s, u"4: otherwise silent"_s};
    // Quotes turn a keyword into a text to match. After reply a bare connect is a text too, since
    // the word has its special sense only after on.
    QTest::newRow("keywords quoted are texts")
        << QByteArray("on \"connect\" reply connect\non \"prefix\" silent")
        << QStringList{u"1: on \"connect\" reply \"connect\""_s, u"2: on \"prefix\" silent"_s};
    // The slash inside the pattern stays escaped on the way back, since a bare one would end the
    // pattern. $2, $1 and $$ are written back as they stand, not expanded.
    QTest::newRow("pattern with groups, a slash and dollars")
        << QByteArray(R"(on /L-(\d+)\/(\w)/ reply "$2=$1 $$ $0")")
        << QStringList{uR"(1: on /L-(\d+)\/(\w)/ reply "$2=$1 $$ $0")"_s};
    // Only a pattern has groups, so the reply to an exact text needs no $$ and $1 is two plain
    // characters.
    QTest::newRow("a dollar in a text rule is a dollar")
        << QByteArray("on A reply $1") << QStringList{u"1: on \"A\" reply \"$1\""_s};
    // The singular is accepted in the source, while the writer puts bytes even for a count of 1.
    QTest::newRow("flood, reset")
        << QByteArray("on A flood 1000 lines\non B flood 1 byte after 5ms\non C reset")
        << QStringList{u"1: on \"A\" flood 1000 lines"_s, u"2: on \"B\" flood 1 bytes after 5ms"_s, u"3: on \"C\" reset"_s};
    QTest::newRow("non-ASCII texts stay readable")
        << QByteArray("on 开灯 reply \"已开\\r\\n\"") << QStringList{u"1: on \"开灯\" reply \"已开\\r\\n\""_s};
    QTest::newRow("comments, blank lines, CR LF and a byte-order mark")
        << QByteArray("\xEF\xBB\xBF# rules\r\n\r\n  on A silent\r\n") << QStringList{u"3: on \"A\" silent"_s};
}

void TestRules::rules()
{
    QFETCH(QByteArray, source);
    QFETCH(QStringList, rules);
    QString error;
    QCOMPARE(parse(source, &error), rules);
    // Checked as well as the lines, because matching lines alone would not show that the source
    // was accepted without complaint.
    QCOMPARE(error, QString());
}

// Rows hold the whole message, so a change of wording in the parser has to be made here too.
// Errors about a line carry its number after the file name; errors about the file as a whole carry
// none.
void TestRules::errors_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("error");

    QTest::newRow("empty file") << QByteArray() << u"r.rules: no rules: the file is empty or holds only blank lines and comments"_s;
    QTest::newRow("comments only") << QByteArray("# nothing\n\n")
                                   << u"r.rules: no rules: the file is empty or holds only blank lines and comments"_s;
    // The first line is a good rule, yet errors() expects no rules at all: one bad line discards
    // the whole source.
    QTest::newRow("unknown first word") << QByteArray("on A silent\nwhen A reply B")
                                        << uR"(r.rules:2: unknown word "when": a rule starts with on, every or otherwise)"_s;
    QTest::newRow("unknown answer") << QByteArray("on A answer B")
                                    << uR"(r.rules:1: "answer" where an answer goes: an answer is silent, or reply, flood, close or reset, joined by then)"_s;
    QTest::newRow("no answer") << QByteArray("on A")
                               << u"r.rules:1: the rule has no answer: write reply TEXT, silent, close, reset or flood after what it matches"_s;
    QTest::newRow("reply without text") << QByteArray("on A reply")
                                        << u"r.rules:1: a text is missing at the end of the line"_s;
    QTest::newRow("words after a reply") << QByteArray("on A reply B C")
                                         << uR"(r.rules:1: "C" after the reply's text: join the steps of an answer with then)"_s;
    // A general number parser would read 1e12 as a number, so this row keeps exponents out of
    // durations.
    QTest::newRow("bad delay") << QByteArray("on A reply B after 1e12s")
                               << uR"(r.rules:1: after takes a duration such as 30ms or 1.5s, not "1e12s")"_s;
    // A day is 24 * 3600 = 86400 s, so this is the first whole second beyond it.
    QTest::newRow("delay beyond a day") << QByteArray("on A reply B after 86401s")
                                        << uR"(r.rules:1: after takes a duration such as 30ms or 1.5s, not "86401s")"_s;
    // A repeat needs some time between rounds, so zero is refused here, and the message adds
    // "above 0", which the one for after does not have.
    QTest::newRow("every without a duration above 0") << QByteArray("every 0ms reply T")
                                                      << uR"(r.rules:1: every takes a duration such as 30ms or 1.5s above 0, not "0ms")"_s;
    QTest::newRow("every that is silent") << QByteArray("every 1s silent")
                                          << u"r.rules:1: every wants an answer to send: silent sends nothing"_s;
    QTest::newRow("bad pieces") << QByteArray("on A reply B in 0-byte pieces every 5ms")
                                << u"r.rules:1: a reply in pieces is written as in 1-byte pieces every 5ms (1 to 1048576 bytes a piece)"_s;
    QTest::newRow("bad flood") << QByteArray("on A flood many lines")
                               << uR"(r.rules:1: flood takes a count (1 to 1000000000) and lines or bytes, as in flood 1000 lines, not "many lines")"_s;
    QTest::newRow("something after close") << QByteArray("on A close then reply B")
                                           << u"r.rules:1: nothing can follow close: the connection is gone"_s;
    QTest::newRow("something after silent") << QByteArray("on A silent then close")
                                            << uR"(r.rules:1: nothing may follow silent, not "then")"_s;
    // "missing closing parenthesis" is the wording of PCRE2, the library behind
    // QRegularExpression, so this row depends on that library as well as on the parser.
    QTest::newRow("bad regular expression") << QByteArray("on /a(b/ silent")
                                            << u"r.rules:1: the pattern /a(b/ is no regular expression: missing closing parenthesis at character 4"_s;
    QTest::newRow("pattern without its closing slash") << QByteArray("on /ab silent")
                                                       << uR"(r.rules:1: a pattern has no closing slash: write \/ for a slash inside it)"_s;
    // The pattern (a) has one group, so $0 and $1 would do and $2 would not. It is found when the
    // rules are read, before a client could send anything.
    QTest::newRow("group the pattern lacks") << QByteArray("on /(a)/ reply $2")
                                             << u"r.rules:1: $2 names a group the pattern does not have: it has 1 (write $$ for a dollar sign)"_s;
    QTest::newRow("lone dollar in a pattern's reply") << QByteArray("on /a/ reply \"5$\"")
                                                      << u"r.rules:1: a $ in the reply of a pattern is $0 to $9 for a group or $$ for a dollar sign"_s;
    QTest::newRow("empty text") << QByteArray("on \"\" silent")
                                << u"r.rules:1: an empty text matches nothing: write the bytes to match"_s;
    QTest::newRow("unclosed quote") << QByteArray("on \"A silent")
                                    << u"r.rules:1: on needs a text to match, a pattern between slashes, or connect"_s;
    QTest::newRow("quote inside a word") << QByteArray("on A reply B\"C")
                                         << uR"(r.rules:1: a quote inside the text "B"C": put the whole text in double quotes)"_s;
    QTest::newRow("bad escape") << QByteArray(R"(on A reply \q)") << uR"(r.rules:1: unknown escape \q: write \\ for a backslash)"_s;
    // The _ba literal keeps its full length, whereas a QByteArray made from a plain char pointer
    // would stop at the NUL. On the second line, o, n and the blank take columns 1 to 3, so the
    // NUL is at 4.
    QTest::newRow("NUL byte") << "on A silent\non \0 silent"_ba << uR"(r.rules:2: a NUL byte at column 4: write \x00 for that byte)"_s;
    // "on A reply " takes 11 columns, which puts the byte at column 12.
    QTest::newRow("byte that is no text") << QByteArray("on A reply \xFF")
                                          << uR"(r.rules:1: column 12: the byte FF is no text in UTF-8: write \xFF for that byte)"_s;
    // 32 * 1024 * 1024 is 33554432, and this is one byte more. The filling is all #, a mere
    // comment after a good rule, so the length is the only thing to object to.
    QTest::newRow("too long") << QByteArray("on A silent\n").leftJustified(32 * 1024 * 1024 + 1, '#')
                              << u"r.rules: longer than 33554432 bytes (32 MiB), the most a rules file may hold"_s;
}

void TestRules::errors()
{
    QFETCH(QByteArray, source);
    QFETCH(QString, error);
    QString found;
    // The row fails if any rule is given back beside the error.
    QCOMPARE(parse(source, &found), QStringList());
    QCOMPARE(found, error);
}

void TestRules::sameMatchAnswersInTurn()
{
    const sim::Rules rules = sim::parseRules("on A reply 1\non B reply x\non A reply 2\non prefix A reply p\notherwise silent",
                                             utf8(), u"r"_s);
    QCOMPARE(rules.error, QString());
    QCOMPARE(rules.rules.size(), 5);
    // The two exact A rules are one group, in order; a prefix A is a match of its own.
    QCOMPARE(rules.rules[0].group, rules.rules[2].group);
    QCOMPARE(rules.rules[0].indexInGroup, 0);
    QCOMPARE(rules.rules[2].indexInGroup, 1);
    // Groups are compared with each other and not with fixed numbers, so the test does not care
    // how they are numbered.
    QVERIFY(rules.rules[1].group != rules.rules[0].group);
    QVERIFY(rules.rules[3].group != rules.rules[0].group);
    // A, B, the prefix A and otherwise make four groups for five rules, as the two exact A rules
    // share one.
    QCOMPARE(rules.groups, 4);
}

void TestRules::writtenRulesReadBackTheSame()
{
    // Every byte value, in a text and in a reply: what --from writes must read back as it was.
    QByteArray all;
    // The bytes run upwards from 1 to 255, so no lead byte above 0x7F is followed by a
    // continuation byte. None of that half is valid UTF-8, and the writer has to escape it for the
    // line to survive.
    for (int i = 1; i < 256; ++i)
        all += char(i);
    sim::Rule rule;
    rule.kind = sim::Rule::Exact;
    // The character's three valid bytes come straight after the invalid byte FF, so reading must
    // pick up again at the right place.
    rule.text = all + "开";
    sim::Step step;
    step.afterMs = 7;
    // E5 BC are the first two of the three bytes of 开 (E5 BC 80), so this reply ends in the middle
    // of a character.
    step.text.parts << (all + "\xE5\xBC");
    rule.steps << step;
    const QString line = sim::writeRule(rule, utf8());
    // The line goes through toUtf8() because a rules file holds bytes, and those are what the
    // parser takes.
    const sim::Rules again = sim::parseRules(line.toUtf8(), utf8(), u"r"_s);
    QCOMPARE(again.error, QString());
    QCOMPARE(again.rules.size(), 1);
    QCOMPARE(again.rules[0].text, rule.text);
    QCOMPARE(again.rules[0].steps[0].text.literal(), step.text.literal());
    QCOMPARE(again.rules[0].steps[0].afterMs, 7);
}

// In a transcript > marks what the client sent and < what it read. A read's delay counts from the
// line before it, whether that was a send or another read.
void TestRules::fromTranscript_data()
{
    QTest::addColumn<QByteArray>("transcript");
    QTest::addColumn<QStringList>("rules");

    // What is read before the first send becomes on connect. The delays are 530 - 500 = 30 ms and
    // 545 - 530 = 15 ms, and the last command has no read after it, so it becomes silent.
    QTest::newRow("greeting, replies with their delays, a silent command")
        << QByteArray("10:00:00.000 < HELLO␍␊\n"
                      "10:00:00.500 > HOST-TEST-START\n"
                      "10:00:00.530 < OK\n"
                      "10:00:00.545 < ␍␊\n"
                      "10:00:01.000 > RFSTUY_315M-STUDY-1\n")
        << QStringList{u"on connect reply \"HELLO\\r\\n\""_s,
                       u"on \"HOST-TEST-START\" reply \"OK\" after 30ms then reply \"\\r\\n\" after 15ms"_s,
                       u"on \"RFSTUY_315M-STUDY-1\" silent"_s};
    // The clock starts again at midnight between the two exchanges, which must not count as an
    // error. Delays are 995 - 990 = 5 ms and 20 - 0 = 20 ms.
    QTest::newRow("the same command with two answers gives two rules in order")
        << QByteArray("23:59:59.990 > A\n23:59:59.995 < 1\n00:00:00.000 > A\n00:00:00.020 < 2\n")
        << QStringList{u"on \"A\" reply \"1\" after 5ms"_s, u"on \"A\" reply \"2\" after 20ms"_s};
    // ‹85› stands for the character U+0085, which is the two bytes C2 85 in UTF-8. The blank at
    // the end of the line belongs to the text and is kept.
    QTest::newRow("control pictures, C1 codes and blanks come back as bytes")
        << QByteArray("10:00:00.000 > a\tb␀ ␡\n10:00:00.001 < ‹85› x \n")
        << QStringList{u"on \"a\\tb\\x00 \\x7F\" reply \"\\xC2\\x85 x \" after 1ms"_s};
}

void TestRules::fromTranscript()
{
    QFETCH(QByteArray, transcript);
    QFETCH(QStringList, rules);
    const sim::Converted converted = sim::rulesFromTranscript(transcript, utf8(), u"t.txt"_s);
    QCOMPARE(converted.error, QString());
    QStringList lines = converted.rules.split(u'\n', Qt::SkipEmptyParts);
    // Checked before the comment lines are taken out, since this heading is one of them.
    QVERIFY(lines.first().startsWith(u"# Made by qm271d-sim --from t.txt"_s));
    lines.removeIf([](const QString &line) { return line.startsWith(u'#'); });
    QCOMPARE(lines, rules);
    // Taken unchanged.
    const sim::Rules parsed = sim::parseRules(converted.rules.toUtf8(), utf8(), u"r"_s);
    QCOMPARE(parsed.error, QString());
    // The parser is given the converter's text with its comment lines still in it, so an equal
    // count shows that they were skipped and each rule was read.
    QCOMPARE(parsed.rules.size(), rules.size());
}

void TestRules::fromTranscriptErrors_data()
{
    QTest::addColumn<QByteArray>("transcript");
    QTest::addColumn<QString>("error");
    QTest::newRow("empty") << QByteArray() << u"t.txt: no sends and no reads: not a transcript of qm271d-run"_s;
    // The quoted line is cut after 40 characters and its full length, 45, is given. The good line
    // before it shows that lines are counted.
    QTest::newRow("a line of something else")
        << QByteArray("10:00:00.000 > A\nqm271d-run: the gateway closed the connection\n")
        << uR"(t.txt:2: not a line of qm271d-run's transcript (HH:MM:SS.mmm > TEXT or HH:MM:SS.mmm < TEXT): "qm271d-run: the gateway closed the conne…" (45 characters))"_s;
    // The shape and the digits fit, but there is no second 61, so the fields are checked for range
    // too.
    QTest::newRow("a bad time") << QByteArray("10:00:61.000 > A\n")
                                << uR"(t.txt:1: not a line of qm271d-run's transcript (HH:MM:SS.mmm > TEXT or HH:MM:SS.mmm < TEXT): "10:00:61.000 > A")"_s;
}

void TestRules::fromTranscriptErrors()
{
    QFETCH(QByteArray, transcript);
    QFETCH(QString, error);
    const sim::Converted converted = sim::rulesFromTranscript(transcript, utf8(), u"t.txt"_s);
    QCOMPARE(converted.error, error);
}

// The guiless main makes a QCoreApplication, so no display is needed. The moc file is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestRules)
#include "tst_rules.moc"
