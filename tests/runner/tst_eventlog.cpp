/*
 * Sends events to runner::EventLog, reads what it wrote from the other end of a pipe and compares
 * the JSON, one object to a line. The tests make a pipe, hand its write end to a log, call the
 * event methods, then flush() and drain(), in that order, as the log holds events back until it is
 * flushed. The last two tests make the writing fail, by a pipe that is full and by one without a
 * reader, and check the code that flush() returns.
 */
#include "runner/EventLog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using runner::EventLog;
using namespace Qt::StringLiterals;

namespace {

// A pipe whose ends close with the test.
struct Pipe
{
    // -1 marks an end that is not open, which the destructor skips. A test that closes an end
    // itself has to set it back.
    int read = -1;
    int write = -1;
    Pipe()
    {
        int ends[2];
        // Made without O_NONBLOCK, so a write larger than the room left could block. The test of a
        // reader that stopped depends on that.
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~Pipe()
    {
        for (const int fd : {read, write})
            if (fd >= 0)
                ::close(fd);
    }
    QByteArray drain() const
    {
        // The read end is switched to non-blocking first: once the pipe is empty, the read fails
        // and ends the loop. Otherwise it would wait for a writer that is this same thread.
        QByteArray all;
        char chunk[65536];
        ::fcntl(read, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(read, chunk, sizeof chunk)) > 0;)
            all.append(chunk, n);
        return all;
    }
};

// Every line parsed as JSON on its own; a line that is not an object fails the test.
QList<QJsonObject> parsedLines(const QByteArray &written)
{
    QList<QJsonObject> objects;
    // A missing last line break means that the final event was cut short. The empty list returned
    // then fails the caller's check of the size; writing nothing at all ends here too.
    if (!written.endsWith('\n')) {
        qWarning("the events do not end in a line break");
        return {};
    }
    // The last break is dropped before splitting, or an empty piece would follow it and fail to
    // parse: two events with two breaks give two pieces.
    for (const QByteArray &line : written.chopped(1).split('\n')) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            qWarning("not a JSON object: %s (%s)", line.constData(), qPrintable(error.errorString()));
            return {};
        }
        objects << document.object();
    }
    return objects;
}

} // namespace

class TestEventLog : public QObject
{
    Q_OBJECT

private slots:
    void textAndBytes_data();
    void textAndBytes();
    void everyKind();
    void oneWriteForWhatWasGathered();
    void eventsLargerThanTheirRoom();
    void readerThatStopped();
    void readerThatWentAway();
};

void TestEventLog::textAndBytes_data()
{
    QTest::addColumn<QString>("received");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text"); // as the transcript shows it

    QTest::newRow("plain") << u"OK"_s << QByteArray("OK") << u"OK"_s;
    // The length of 5 is given because a plain C string would end at the NUL and lose it along
    // with the ESC.
    QTest::newRow("line ends, NUL and ESC as pictures")
        << u"a\r\n\0\x1b"_s << QByteArray("a\r\n\0\x1b", 5) << u"a\u240D\u240A\u2400\u241B"_s;
    QTest::newRow("tab stays a tab, escaped in the JSON") << u"a\tb"_s << QByteArray("a\tb") << u"a\tb"_s;
    QTest::newRow("quote and backslash") << u"\"\\"_s << QByteArray("\"\\") << u"\"\\"_s;
    // What the decoder makes of bytes that form no character.
    QTest::newRow("invalid UTF-8 as U+FFFD") << u"\uFFFD\uFFFDx"_s << QByteArray("\xff\xfex") << u"\uFFFD\uFFFDx"_s;
    // The bytes C2 85 are U+0085 in UTF-8. It has no picture of its own, so its number is shown
    // between the marks.
    QTest::newRow("C1 control in guillemets") << u"\u0085"_s << QByteArray("\xc2\x85") << u"\u203985\u203A"_s;
    QTest::newRow("astral and CJK") << u"\U0001F600中"_s << QByteArray("\xf0\x9f\x98\x80\xe4\xb8\xad")
                                    << u"\U0001F600中"_s;
    // The bytes are handed over separately from the text, so hex repeats them as given and is not
    // worked out from the text.
    QTest::newRow("lone surrogates as U+FFFD") << QString(QChar(0xD800)) + u'x' + QChar(0xDC00)
                                               << QByteArray("?x?") << u"\uFFFDx\uFFFD"_s;
}

void TestEventLog::textAndBytes()
{
    QFETCH(QString, received);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    Pipe pipe;
    EventLog log(pipe.write, 0);
    log.received(received, bytes);
    log.sent(7, received, bytes);
    // flush() returns an error that counts as false when everything was written.
    QVERIFY(!log.flush());
    const QList<QJsonObject> events = parsedLines(pipe.drain());
    QCOMPARE(events.size(), 2);
    QCOMPARE(events[0][u"event"].toString(), u"receive"_s);
    // What was received belongs to no script line, so the key is left out, whereas the sent event
    // carries its 7.
    QVERIFY(!events[0].contains(u"line"));
    QCOMPARE(events[1][u"event"].toString(), u"send"_s);
    QCOMPARE(events[1][u"line"].toInt(), 7);
    for (const QJsonObject &event : events) {
        QCOMPARE(event[u"text"].toString(), text);
        QCOMPARE(event[u"hex"].toString().toLatin1(), bytes.toHex());
        QVERIFY(event[u"t"].isDouble());
    }
}

void TestEventLog::everyKind()
{
    Pipe pipe;
    EventLog log(pipe.write, 0);
    log.start(u"1.2.3"_s, u"127.0.0.1"_s, 4196, u"<stdin>"_s);
    log.connected(std::nullopt);
    // The time goes in as 2104000 and comes out as 2.104 in reply_ms, a factor of a million:
    // nanoseconds to milliseconds.
    log.expectMet(3, u"OK\r\n"_s, 2104000);
    log.expectTimedOut(4, u"NO"_s, 1500, u"s.txt:4: expected \"NO\" within 1.5s"_s);
    log.reconnecting(5, 1, 8);
    // Without a line number the key is missing from the object, not null.
    log.reconnecting(std::nullopt, 2, 8);
    log.disconnected(u"the gateway closed the connection"_s);
    log.error(9, u"<stdin>:9: unknown step \"x\""_s);
    // The four counts come out as runs, met, timed_out and lost, and the five times as min,
    // median, p90, p99 and max, so their order matters. Without times, reply_ms is present but
    // null.
    log.end(3, {2, 1, 1, 1}, std::array<double, 5>{1, 2, 3, 4, 5});
    log.end(1, {}, std::nullopt);
    QVERIFY(!log.flush());
    const QList<QJsonObject> events = parsedLines(pipe.drain());
    QCOMPARE(events.size(), 10);
    const auto json = [](const char *text) { return QJsonDocument::fromJson(text).object(); };
    const QList<QJsonObject> expected{
        json(R"({"event":"start","version":"1.2.3","host":"127.0.0.1","port":4196,"script":"<stdin>"})"),
        json(R"({"event":"connect"})"),
        json(R"({"event":"expect","line":3,"text":"OK\u240d\u240a","result":"met","reply_ms":2.104})"),
        json(R"({"event":"expect","line":4,"text":"NO","result":"timeout","within_ms":1500,
                 "message":"s.txt:4: expected \"NO\" within 1.5s"})"),
        json(R"({"event":"reconnect","line":5,"attempt":1,"attempts":8})"),
        json(R"({"event":"reconnect","attempt":2,"attempts":8})"),
        json(R"({"event":"disconnect","reason":"the gateway closed the connection"})"),
        json(R"({"event":"error","line":9,"message":"<stdin>:9: unknown step \"x\""})"),
        json(R"({"event":"end","status":3,"runs":2,"met":1,"timed_out":1,"lost":1,
                 "reply_ms":{"min":1,"median":2,"p90":3,"p99":4,"max":5}})"),
        json(R"({"event":"end","status":1,"runs":0,"met":0,"timed_out":0,"lost":0,"reply_ms":null})"),
    };
    double lastT = 0;
    for (qsizetype i = 0; i < events.size(); ++i) {
        QJsonObject event = events[i];
        // The time differs from run to run, so it is taken out before the comparison and only
        // checked for never going back. If t were missing, the -1 would fall below the starting 0
        // and fail.
        const double t = event.take(u"t").toDouble(-1);
        QVERIFY2(t >= lastT, qPrintable(u"event %1: t %2 after %3"_s.arg(i).arg(t).arg(lastT)));
        lastT = t;
        QCOMPARE(event, expected[i]);
    }
}

void TestEventLog::oneWriteForWhatWasGathered()
{
    // Nothing is written until flush(); then all of it, in order.
    Pipe pipe;
    EventLog log(pipe.write, 0);
    log.received(u"OK"_s, "OK");
    log.expectMet(2, u"OK"_s, 1000);
    QVERIFY(pipe.drain().isEmpty());
    QVERIFY(!log.flush());
    const QList<QJsonObject> events = parsedLines(pipe.drain());
    QCOMPARE(events.size(), 2);
    QCOMPARE(events[1][u"event"].toString(), u"expect"_s);
    // With nothing gathered since the last flush, a further one succeeds and writes nothing, so no
    // event is repeated.
    QVERIFY(!log.flush());
    QVERIFY(pipe.drain().isEmpty());
}

void TestEventLog::eventsLargerThanTheirRoom()
{
    // A reply far larger than the room the events begin with (each quote escaped): written
    // whole, and the events after it too, once that room has been let go.
    Pipe pipe;
    // Nobody reads while flush() runs, so the pipe must hold both events. Each takes about 200000
    // characters for the escaped quotes and 200000 for the hex, together some 800000, which fits
    // in 1048576 but not in the usual 65536.
    QVERIFY(::fcntl(pipe.write, F_SETPIPE_SZ, 1 << 20) >= (1 << 20));
    EventLog log(pipe.write, 0);
    const QString quotes(100000, u'"');
    const QByteArray bytes(100000, '"');
    log.received(quotes, bytes);
    log.sent(3, quotes, bytes);
    QVERIFY(!log.flush());
    QByteArray written = pipe.drain();
    // Sent after the large events have been written and drained, to see that the log still works
    // once its storage has grown.
    log.expectMet(4, u"OK"_s, 1000);
    QVERIFY(!log.flush());
    written += pipe.drain();
    const QList<QJsonObject> events = parsedLines(written);
    QCOMPARE(events.size(), 3);
    QCOMPARE(events[0][u"text"].toString(), quotes);
    QCOMPARE(events[1][u"hex"].toString().toLatin1(), bytes.toHex());
    QCOMPARE(events[2][u"text"].toString(), u"OK"_s);
}

void TestEventLog::readerThatStopped()
{
    // A pipe that nobody empties: the write gives up once nothing has been taken for the limit,
    // rather than blocking in a write larger than the room poll saw.
    Pipe pipe;
    EventLog log(pipe.write, 0);
    log.setWriteLimit(50);
    const QString flood(4000, u'x');
    runner::WriteError error;
    // Each event is over 4200 bytes, so about 15 of them fill a pipe of the usual 65536 and the
    // rest of the 100 rounds are a margin. The loop ends at the first error.
    for (int i = 0; i < 100 && !error; ++i) {
        log.received(flood, QByteArray(100, 'x'));
        error = log.flush();
    }
    QCOMPARE(error.code, ETIMEDOUT);
    QVERIFY(log.failed());
    const QByteArray written = pipe.drain();
    // Only the beginning is checked, since the last event may have been cut off where the pipe
    // became full.
    QVERIFY(written.startsWith(R"({"event":"receive")"));
    // Nothing more is written once it has failed.
    log.received(u"late"_s, "late");
    // The drain has made room again, so a new write could succeed. The same code coming back shows
    // that the failure is remembered and the late event is not written.
    QCOMPARE(log.flush().code, ETIMEDOUT);
    QVERIFY(pipe.drain().isEmpty());
}

void TestEventLog::readerThatWentAway()
{
    Pipe pipe;
    ::close(pipe.read);
    pipe.read = -1;
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, writing to a pipe without a reader gives EPIPE; by default the signal
    // would end the test program first.
    EventLog log(pipe.write, 0);
    log.connected(std::nullopt);
    QCOMPARE(log.flush().code, EPIPE);
}

QTEST_GUILESS_MAIN(TestEventLog)
#include "tst_eventlog.moc"
