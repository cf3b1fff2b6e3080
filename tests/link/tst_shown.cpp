#include "link/Shown.h"

#include <QTest>

using namespace Qt::StringLiterals;

// How the gateway's text is shown, in the logs (line ends break the line) and in the runner's
// transcript (one line a read, line ends as pictures): the one table of the rule's cases.
class TestShown : public QObject
{
    Q_OBJECT

private slots:
    void shown_data();
    void shown();
};

void TestShown::shown_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("inLog");
    QTest::addColumn<QString>("inTranscript");
    QTest::newRow("plain text") << u"ZIGBEE_LIGHT-SEND-1,56354,1,1"_s << u"ZIGBEE_LIGHT-SEND-1,56354,1,1"_s
                                << u"ZIGBEE_LIGHT-SEND-1,56354,1,1"_s;
    QTest::newRow("CR LF, lone LF and lone CR") << u"a\r\nb\nc\rd"_s << u"a\nb\nc\nd"_s << u"a␍␊b␊c␍d"_s;
    QTest::newRow("a reply ending in CR LF") << u"OK\r\n"_s << u"OK\n"_s << u"OK␍␊"_s;
    QTest::newRow("NUL is shown, nothing is cut") << u"a\0b"_s << u"a␀b"_s << u"a␀b"_s;
    QTest::newRow("leading NUL") << QString(QChar(0)) << u"␀"_s << u"␀"_s;
    QTest::newRow("C0 controls and DEL as pictures, tab kept")
        << QString::fromLatin1("\x01\x1b\x7f\tx") << u"␁␛␡\tx"_s << u"␁␛␡\tx"_s;
    QTest::newRow("C1 controls as their code between guillemets, the range's neighbours kept")
        << QString::fromUtf16(u"~\u0080a\u0085b\u009B\u009F\u00A1")
        << QString::fromUtf16(u"~‹80›a‹85›b‹9B›‹9F›\u00A1") << QString::fromUtf16(u"~‹80›a‹85›b‹9B›‹9F›\u00A1");
    QTest::newRow("noncharacters the text document reserves") << u"a\uFDD0b\uFDD1"_s << u"a\uFFFDb\uFFFD"_s
                                                               << u"a\uFFFDb\uFFFD"_s;
    QTest::newRow("Chinese as it is") << u"开灯"_s << u"开灯"_s << u"开灯"_s;
    QTest::newRow("markup is text") << u"<b>bold</b> &amp;"_s << u"<b>bold</b> &amp;"_s << u"<b>bold</b> &amp;"_s;
}

void TestShown::shown()
{
    QFETCH(QString, text);
    QFETCH(QString, inLog);
    QFETCH(QString, inTranscript);
    // Appended to what is there already, as the callers build their lines.
    QString log = u">"_s;
    gateway::appendShown(log, text, gateway::LineEnds::Break);
    QCOMPARE(log, u">"_s + inLog);
    QString transcript = u">"_s;
    gateway::appendShown(transcript, text, gateway::LineEnds::Picture);
    QCOMPARE(transcript, u">"_s + inTranscript);
    // The check that lets callers skip the copy says the same.
    QCOMPARE(gateway::shownAsIs(text, gateway::LineEnds::Break), inLog == text);
    QCOMPARE(gateway::shownAsIs(text, gateway::LineEnds::Picture), inTranscript == text);
}

QTEST_GUILESS_MAIN(TestShown)
#include "tst_shown.moc"
