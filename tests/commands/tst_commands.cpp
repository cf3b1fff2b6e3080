#include "commands/Commands.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

using commands::Command;
using commands::PacketSeq;
using namespace Qt::StringLiterals;

// Lets Command serve as a column type of the test table, which stores its values through Qt's
// metatype system.
Q_DECLARE_METATYPE(Command)

class TestCommands : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs this with compose() by the _data suffix, fills the table first and then runs
    // compose() once per row.
    void compose_data();
    void compose();
    void numbersRunOnAcrossCommands();
    void sequenceWrapsWithoutOverflow();
    void everyCommandHasItsOwnName();
};

void TestCommands::compose_data()
{
    QTest::addColumn<Command>("command");
    QTest::addColumn<int>("seq");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("numbered");
    QTest::addColumn<bool>("showsNumber");

    // Every command with the window's default fields.
    QTest::newRow("host test") << Command::HostTest << 5 << QStringList{} << "HOST-TEST-START" << false << false;
    QTest::newRow("radio learn") << Command::RadioLearn << 5 << QStringList{} << "RFSTUY_315M-STUDY-1" << false << false;
    QTest::newRow("radio replay") << Command::RadioReplay << 5 << QStringList{} << "RFSTUY_315M-SEND-1" << false << false;
    QTest::newRow("pt2262") << Command::Pt2262Send << 7 << QStringList{u"286754642"_s} << u"PT2262_315M-SEND-7,33,286754642"_s
                            << true << false;
    QTest::newRow("pt1527") << Command::Pt1527Send << 7 << QStringList{u"149739111"_s} << u"PT1527_315M-SEND-7,33,149739111"_s
                            << true << false;
    QTest::newRow("network write") << Command::ZigbeeNetworkWrite << 7 << QStringList{u"8192"_s}
                                   << "ZIGBEE_CONFIG-WRITE-02,OI,8192" << false << false;
    QTest::newRow("network send") << Command::ZigbeeNetworkSend << 7 << QStringList{} << "ZIGBEE_CONFIG-SEND-02" << false
                                  << false;
    QTest::newRow("row 1 on") << Command::LightRow1On << 1 << QStringList{u"56354"_s} << u"ZIGBEE_LIGHT-SEND-1,56354,1,1"_s
                              << true << true;
    QTest::newRow("row 1 off") << Command::LightRow1Off << 2 << QStringList{u"56354"_s} << u"ZIGBEE_LIGHT-SEND-2,56354,1,0"_s
                               << true << true;
    QTest::newRow("row 2 on") << Command::LightRow2On << 3 << QStringList{u"56354"_s} << u"ZIGBEE_LIGHT-SEND-3,56354,2,1"_s
                              << true << true;
    QTest::newRow("row 2 off") << Command::LightRow2Off << 9 << QStringList{u"56354"_s} << u"ZIGBEE_LIGHT-SEND-9,56354,2,0"_s
                               << true << true;
    QTest::newRow("row 3 on") << Command::LightRow3On << 11 << QStringList{u"56354"_s} << u"ZIGBEE_LIGHT-SEND-11,56354,3,1"_s
                              << true << true;
    QTest::newRow("row 3 off") << Command::LightRow3Off << 12 << QStringList{u"56354"_s} << u"ZIGBEE_LIGHT-SEND-12,56354,3,0"_s
                               << true << true;
    QTest::newRow("light read") << Command::LightRead << 4 << QStringList{u"56354"_s} << u"ZIGBEE_LIGHT-READ-4,56354"_s << true
                                << true;
    QTest::newRow("curtain move") << Command::CurtainMove << 5 << QStringList{u"54297"_s, u"50"_s}
                                  << "ZIGBEE_CURTAIN-SEND-5,54297,20,50" << true << false;
    QTest::newRow("curtain read at 7") << Command::CurtainRead << 7 << QStringList{u"54297"_s}
                                       << "ZIGBEE_CURTAIN-READ-107,54297" << true << false;
    QTest::newRow("curtain read at 123") << Command::CurtainRead << 123 << QStringList{u"54297"_s}
                                         << "ZIGBEE_CURTAIN-READ-10123,54297" << true << false;
    QTest::newRow("dimmer set") << Command::DimmerSet << 3 << QStringList{u"54297"_s, u"80"_s} << u"ZIGBEE_DIMMER-SEND-3,54297,80"_s
                                << true << false;
    QTest::newRow("dimmer read") << Command::DimmerRead << 3 << QStringList{u"54297"_s} << u"ZIGBEE_DIMMER-READ-3,54297"_s
                                 << true << false;
    QTest::newRow("infrared configure") << Command::InfraredConfigure << 6 << QStringList{u"63072"_s, u"5203977248"_s}
                                        << "ZIGBEE_INFRARED-WRITE-1,63072,5203977248" << false << false;
    QTest::newRow("infrared learn") << Command::InfraredLearnKey << 6 << QStringList{u"63072"_s, u"5203977248"_s}
                                    << "ZIGBEE_INFRARED-STUDY-6,63072,1,5203977248" << true << false;
    QTest::newRow("infrared send") << Command::InfraredSendKey << 6 << QStringList{u"63072"_s, u"5203977248"_s}
                                   << "ZIGBEE_INFRARED-SEND-6,63072,1,5203977248" << true << false;

    // Fields go in as typed.
    QTest::newRow("empty address ends in a comma") << Command::LightRead << 1 << QStringList{u""_s} << u"ZIGBEE_LIGHT-READ-1,"_s
                                                   << true << true;
    QTest::newRow("empty code ends in 33,") << Command::Pt1527Send << 1 << QStringList{u""_s} << u"PT1527_315M-SEND-1,33,"_s
                                            << true << false;
    QTest::newRow("empty fields leave empty places") << Command::CurtainMove << 1 << QStringList{u""_s, u""_s}
                                                     << "ZIGBEE_CURTAIN-SEND-1,,20," << true << false;
    QTest::newRow("blanks and commas kept") << Command::DimmerSet << 1 << QStringList{u" 1,2 "_s, u"{N}{1}"_s}
                                            << "ZIGBEE_DIMMER-SEND-1, 1,2 ,{N}{1}" << true << false;
    QTest::newRow("text beyond Latin-1 kept whole") << Command::InfraredSendKey << 1 << QStringList{u"开灯"_s, u"é\U0001F600"_s}
                                                    << u"ZIGBEE_INFRARED-SEND-1,开灯,1,é\U0001F600"_s << true << false;
    QTest::newRow("negative number") << Command::LightRow1On << int(-2147483647 - 1) << QStringList{u"1"_s}
                                     << "ZIGBEE_LIGHT-SEND--2147483648,1,1,1" << true << true;
}

void TestCommands::compose()
{
    QFETCH(Command, command);
    QFETCH(int, seq);
    QFETCH(QStringList, fields);
    QFETCH(QString, text);
    QFETCH(bool, numbered);
    QFETCH(bool, showsNumber);

    PacketSeq packetSeq(seq);
    QCOMPARE(commands::fieldCount(command), fields.size());
    QCOMPARE(commands::compose(command, packetSeq, fields), text);
    QCOMPARE(packetSeq.value(), numbered ? seq + 1 : seq);
    QCOMPARE(commands::showsNumber(command), showsNumber);

    // Written over an earlier, longer text, and over one whose copy is kept: the copy stays.
    for (const QString &before : {QString(80, u'x'), u"ZIGBEE"_s}) {
        QString over = before;
        const QString kept = over;
        PacketSeq again(seq);
        commands::compose(command, again, fields, over);
        QCOMPARE(over, text);
        QCOMPARE(kept, before);
        QCOMPARE(again.value(), packetSeq.value());
        // Again over itself, as a caller that sends many commands does.
        PacketSeq third(seq);
        commands::compose(command, third, fields, over);
        QCOMPARE(over, text);
    }
}

void TestCommands::numbersRunOnAcrossCommands()
{
    // A default sequence starts at 1.
    PacketSeq seq;
    QCOMPARE(commands::compose(Command::LightRow1On, seq, {u"56354"_s}), QStringLiteral("ZIGBEE_LIGHT-SEND-1,56354,1,1"));
    // An unnumbered command in between must not use up a number, so the curtain command below gets
    // 2 and the next free number is 3.
    QCOMPARE(commands::compose(Command::HostTest, seq), QStringLiteral("HOST-TEST-START"));
    QCOMPARE(commands::compose(Command::CurtainMove, seq, {u"54297"_s, u"50"_s}),
             QStringLiteral("ZIGBEE_CURTAIN-SEND-2,54297,20,50"));
    QCOMPARE(seq.value(), 3);
}

void TestCommands::sequenceWrapsWithoutOverflow()
{
    // take() hands out the current number and then advances. After 2147483647 comes -2147483648,
    // then -2147483647; a plain signed increment would be undefined behaviour at the first step.
    PacketSeq seq(2147483647);
    QCOMPARE(seq.take(), 2147483647);
    QCOMPARE(seq.take(), int(-2147483647 - 1));
    QCOMPARE(seq.value(), -2147483647);
}

void TestCommands::everyCommandHasItsOwnName()
{
    // Lower-case letters and digits in groups joined by single dashes, with no dash at either end.
    static const QRegularExpression kebab(u"^[a-z0-9]+(-[a-z0-9]+)*$"_s);
    const QList<Command> all = commands::allCommands();
    // A new command changes this count, and needs its own row in compose_data() too, since this
    // loop does not look at composed texts.
    QCOMPARE(all.size(), 21);
    QSet<QString> seen;
    for (const Command command : all) {
        const QString name = commands::commandName(command);
        QVERIFY2(kebab.match(name).hasMatch(), qPrintable(name));
        QVERIFY2(!seen.contains(name), qPrintable(name));
        seen.insert(name);
        // The name must lead back to the same command, which also rules out two commands sharing
        // one.
        QCOMPARE(commands::commandNamed(name), std::optional<Command>(command));
        QCOMPARE(commands::fieldNames(command).size(), commands::fieldCount(command));
    }
    // Lookup is exact: neither different case nor a trailing blank is forgiven, and an unknown
    // name gives an empty optional.
    QCOMPARE(commands::commandNamed(u"Light-Read"), std::nullopt);
    QCOMPARE(commands::commandNamed(u"light-read "), std::nullopt);
}

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestCommands)
#include "tst_commands.moc"
