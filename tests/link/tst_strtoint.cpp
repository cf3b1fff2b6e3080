/*
 * Holds the integer parser to two tables, one of texts with the value they must give and one of
 * texts it must refuse. A refusal is checked at both entry points: TryStrToInt must test false,
 * and StrToInt must throw EConvertError with the text quoted in its message.
 */
#include "exceptions/Exceptions.h"
#include "link/StrToInt.h"

#include <QTest>

class TestStrToInt : public QObject
{
    Q_OBJECT

private slots:
    void accepted_data();
    void accepted();
    void rejected_data();
    void rejected();
};

void TestStrToInt::accepted_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("plain decimal") << "4196" << 4196;
    QTest::newRow("blanks before the number") << "  4196" << 4196;
    QTest::newRow("plus sign") << "+4196" << 4196;
    QTest::newRow("minus sign") << "-1" << -1;
    QTest::newRow("blank then sign") << " -12" << -12;
    QTest::newRow("leading zeros") << "0004196" << 4196;
    // The digits are base 16: 1 * 4096 + 0 * 256 + 6 * 16 + 4 = 4196.
    QTest::newRow("dollar hexadecimal") << "$1064" << 4196;
    QTest::newRow("x hexadecimal") << "x1064" << 4196;
    QTest::newRow("X hexadecimal") << "X1064" << 4196;
    QTest::newRow("0x hexadecimal, lower digits") << "0xabc" << 0xabc;
    QTest::newRow("0X hexadecimal, upper digits") << "0XABC" << 0xabc;
    QTest::newRow("signed hexadecimal") << "-$10" << -16;
    // Hexadecimal may fill all 32 bits, so eight F digits are the bit pattern of -1, while decimal
    // stops at 2147483647.
    QTest::newRow("hexadecimal wraps into the sign") << "$FFFFFFFF" << -1;
    QTest::newRow("largest decimal") << "2147483647" << 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int, so the plain literal would
    // have a wider type.
    QTest::newRow("smallest decimal") << "-2147483648" << int(-2147483647 - 1);
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("above the port range") << "70000" << 70000;
}

void TestStrToInt::accepted()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    QCOMPARE(gateway::StrToInt(text), value);
}

void TestStrToInt::rejected_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("only blanks") << "   ";
    QTest::newRow("blank after the number") << "4196 ";
    QTest::newRow("sign alone") << "-";
    QTest::newRow("dollar alone") << "$";
    QTest::newRow("0x alone") << "0x";
    QTest::newRow("letters") << "port";
    QTest::newRow("hex digit in decimal") << "12a";
    QTest::newRow("decimal above the range") << "2147483648";
    QTest::newRow("decimal below the range") << "-2147483649";
    QTest::newRow("hexadecimal above 32 bits") << "$100000000";
    // Blanks may lead, as accepted_data shows, but a tab is not one of them.
    QTest::newRow("tab before the number") << "\t4196";
    QTest::newRow("two signs") << "+-1";
    // Unicode counts these as digits, so a parser built on QChar::isDigit would let them through.
    QTest::newRow("full-width digits") << QString::fromUtf8("４１９６");
    QTest::newRow("markup") << "<b>1</b>";
}

void TestStrToInt::rejected()
{
    QFETCH(QString, text);
    QVERIFY(!gateway::TryStrToInt(text));
    try {
        gateway::StrToInt(text);
        QFAIL("no exception");
    } catch (const exceptions::EConvertError &e) {
        QCOMPARE(e.Message(), QStringLiteral("'%1' is not a valid integer value").arg(text));
    }
}

QTEST_GUILESS_MAIN(TestStrToInt)
#include "tst_strtoint.moc"
