#include "ChildProcess.h"
#include "LoopbackPeer.h"

#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QXmlStreamReader>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// A gateway stand-in on 127.0.0.1 that answers what it receives on its one connection, as its
// reply function says, and can close or reset the connection or stop reading.
class StandIn : public QTcpServer
{
public:
    // Called with the bytes that just came and everything received so far.
    using Reply = std::function<void(StandIn &self, const QByteArray &chunk, const QByteArray &all)>;

    explicit StandIn(Reply reply = {}, bool reads = true) : m_reply(std::move(reply)), m_reads(reads)
    {
        listen(QHostAddress::LocalHost, 0);
    }
    // The notifier goes before the descriptor is closed, since it still watches that number, which
    // the system may hand out again. The descriptor is -1 when nothing connected or close()
    // already ran, and then there is nothing to close.
    ~StandIn() override
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    quint16 port() const { return serverPort(); }
    int connections() const { return m_connections; }
    // Asks the listening socket, without waiting, whether a connection sits in its backlog.
    // connections() counts only what the event loop has already delivered, so a test that claims
    // nothing connected needs both: a count of 0 and no connection waiting here.
    bool connectionWaiting() const
    {
        pollfd listener{int(socketDescriptor()), POLLIN, 0};
        return ::poll(&listener, 1, 0) == 1;
    }
    const QByteArray &received() const { return m_received; }
    bool endSeen() const { return m_endSeen; }

    // Returns only when the whole of bytes has been handed to the socket, however many partial
    // writes that takes, so a large reply holds up this thread until the runner reads. A full
    // buffer or an interrupted call is tried again; another error, such as a runner that has gone
    // or the descriptor -1 after close(), ends it quietly. MSG_NOSIGNAL turns the SIGPIPE that
    // would kill the test program into such an error.
    void send(const QByteArray &bytes)
    {
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            if (n > 0)
                done += n;
        }
    }
    void close()
    {
        m_notifier.reset();
        ::close(m_fd);
        m_fd = -1;
    }
    // Lingering switched on with a time of 0 makes the close drop the connection with a reset
    // instead of an orderly end. The runner then meets error 104, connection reset, which a row of
    // exitStatus_data looks for.
    void reset()
    {
        const linger abort{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }

protected:
    // Takes the bare descriptor instead of letting QTcpServer make a socket object, so that the
    // tests control blocking, buffer size and the way of closing. A connection is counted before
    // it can be turned away, so connections() includes refused ones. The received bytes are not
    // cleared for a new connection: after a reconnect, received() holds what came over both, one
    // after the other.
    void incomingConnection(qintptr fd) override
    {
        ++m_connections;
        // One connection at a time; one that the runner closed gives way to the next.
        if (m_fd >= 0 && !m_endSeen) {
            ::close(int(fd));
            return;
        }
        if (m_fd >= 0) {
            m_notifier.reset();
            ::close(m_fd);
        }
        m_endSeen = false;
        m_fd = int(fd);
        // Without a notifier nothing is ever read, and the small receive buffer fills soon. The
        // rest of a large send, such as the 16 MiB of the row about unsent bytes, then stays
        // queued on the runner's side. The descriptor is kept open, so the runner sees a slow
        // gateway and not a closed one.
        if (!m_reads) {
            const int size = 4096;
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            return;
        }
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { readSome(); });
    }

private:
    // Reads at most 64 KiB for each wake-up; what is left wakes it again. MSG_DONTWAIT keeps a
    // wake-up without data from blocking the thread that also serves the child process.
    void readSome()
    {
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) {
            // A result of 0 is the orderly end of the stream; an error other than the two
            // temporary ones, such as a reset, counts as the end too. The notifier is switched off
            // because a socket at its end stays readable and would wake the loop again and again.
            // The descriptor stays open until the next connection or the destructor.
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                m_endSeen = true;
                m_notifier->setEnabled(false);
            }
            return;
        }
        const QByteArray bytes(chunk, n);
        m_received += bytes;
        // The reply comes last because it may call close() or reset(), which destroy the notifier
        // and set the descriptor to -1; nothing after it here may use either. The bytes are
        // already added, so the reply finds them in its third argument as well.
        if (m_reply)
            m_reply(*this, bytes, m_received);
    }

    Reply m_reply;
    bool m_reads;
    int m_fd = -1;
    int m_connections = 0;
    bool m_endSeen = false;
    QByteArray m_received;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// Answers once, the first time the text has come.
StandIn::Reply replyOnce(QByteArray trigger, std::function<void(StandIn &)> answer)
{
    // The flag lies on the heap and is shared, because the lambda captures by value and a
    // std::function may be copied: each copy must see that the answer was given. The search covers
    // everything received so far, so a trigger split between two reads is still found. A second
    // connection gets no second answer, as the flag and the received bytes live on.
    auto done = std::make_shared<bool>(false);
    return [=](StandIn &self, const QByteArray &, const QByteArray &all) {
        if (!*done && all.contains(trigger)) {
            *done = true;
            answer(self);
        }
    };
}

// Sends each piece back as it came, so a command meets an expect for part of itself: host-test
// puts HOST-TEST-START on the wire, and "expect START" is then met by the echo.
StandIn::Reply echo()
{
    return [](StandIn &self, const QByteArray &chunk, const QByteArray &) { self.send(chunk); };
}

using Run = childprocess::Result;

// Runs qm271d-run in folder with arguments and input on its standard input; the event loop
// runs meanwhile, so that the stand-ins answer. setUp runs before the start, during once the
// process has started.
Run runRunner(const QString &folder, const QStringList &arguments, const QByteArray &input = {},
              const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
              const std::function<void(QProcess &)> &during = {}, bool keepOutput = true,
              const std::function<void(QProcess &)> &setUp = {})
{
    childprocess::Start start;
    start.environment = environment;
    start.workingDirectory = folder;
    start.input = input;
    start.during = during;
    // Wraps the caller's setUp so that the redirection to the null device is made first; a setUp
    // that sets its own standard output file therefore wins over keepOutput. The lambda holds
    // references to this function's parameters, which live until runProgram returns.
    start.setUp = [&](QProcess &process) {
        // A stand-in that floods blocks this thread in its send: the transcript then goes to a
        // file, or the runner would wait on a full pipe that nobody empties.
        if (!keepOutput)
            process.setStandardOutputFile(QProcess::nullDevice());
        if (setUp)
            setUp(process);
    };
    return childprocess::runProgram(QStringLiteral(RUNNER_EXECUTABLE), arguments, start);
}

// The transcript without its time stamps.
QStringList events(const QByteArray &out)
{
    // Matches a stamp of the form HH:MM:SS.mmm, a blank, then one of the marks for sent, received
    // and notes. From "12:34:56.789 > HOST-TEST-START" it keeps "> HOST-TEST-START". A line of
    // another shape is kept with UNSTAMPED in front, so that a comparison fails and shows the line
    // instead of losing it.
    static const QRegularExpression stamp(u"^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ([<>*] .*)$"_s);
    QStringList lines;
    for (const QString &line : QString::fromUtf8(out).split(u'\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = stamp.match(line);
        lines << (match.hasMatch() ? match.captured(1) : u"UNSTAMPED "_s + line);
    }
    return lines;
}

// The report as Debian's junitparser, a real JUnit consumer, reads it: a line for the suite,
// then one per case. Empty, with why in error, when it cannot be read.
QStringList readReport(const QString &path, QString &error)
{
    // A case without a result element prints as passed; otherwise the element's type in lower case
    // is the outcome, and a message follows when there is one. Converting the time to a float
    // checks that it is a number: if it is not, Python stops with an exit code other than 0 and
    // the report counts as unreadable.
    static const char program[] = R"(
import sys
from junitparser import JUnitXml
for suite in JUnitXml.fromfile(sys.argv[1]):
    print(f"suite {suite.name}: {suite.tests} tests, {suite.failures} failures, {suite.errors} errors, {suite.skipped} skipped")
    for case in suite:
        float(case.time)
        outcome, message = "passed", ""
        for result in case.result:
            outcome, message = type(result).__name__.lower(), result.message
        print(f"{case.name} | {outcome}" + (f" | {message}" if message else ""))
)";
    QProcess python;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The messages quote characters such as ␍ and U+FFFD. Under a locale that cannot encode them
    // Python's print would fail, and the text is decoded as UTF-8 below, so the encoding is fixed
    // here and not left to the machine.
    environment.insert(u"PYTHONIOENCODING"_s, u"utf-8"_s);
    python.setProcessEnvironment(environment);
    python.start(u"/usr/bin/python3"_s, {u"-c"_s, QString::fromLatin1(program), path});
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        error = QString::fromUtf8(python.readAllStandardError());
        return {};
    }
    return QString::fromUtf8(python.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// Each case of a report as "NAME | OUTCOME", and its time in seconds; empty when the report
// cannot be read.
QList<std::pair<QString, double>> reportCaseTimes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<std::pair<QString, double>> cases;
    bool inCase = false;
    QXmlStreamReader xml(&file);
    // The loop stops at the end of the document or at the first error. What was gathered before an
    // error is thrown away at the return, so a report cut off in the middle gives an empty list
    // and not a shorter one that looks whole.
    while (xml.readNext() != QXmlStreamReader::Invalid && !xml.atEnd()) {
        if (xml.isStartElement() && xml.name() == u"testcase") {
            // A case counts as passed until an element inside it says otherwise, since a passed
            // case in the report carries no mark of its own.
            cases.append({xml.attributes().value(u"name"_s).toString() + u" | passed"_s,
                          xml.attributes().value(u"time"_s).toDouble()});
            inCase = true;
        } else if (xml.isStartElement() && inCase) {
            // failure, error or skipped
            QString &name = cases.last().first;
            // Keeps the text up to the last bar and the blank after it, then puts the element's
            // name there. In "2: expect OK | passed" the bar is at index 13, so the first 15
            // characters, "2: expect OK | ", stay and "failure" follows. Taking the last bar keeps
            // a bar that is part of the case's own name.
            name = name.first(name.lastIndexOf(u'|') + 2) + xml.name().toString();
        } else if (xml.isEndElement() && xml.name() == u"testcase") {
            inCase = false;
        }
    }
    return xml.hasError() ? QList<std::pair<QString, double>>() : cases;
}

// The events, one JSON object a line; a line that is no JSON object is an object with the line
// under "not JSON", so that the comparison shows it.
QList<QJsonObject> eventLines(const QByteArray &written)
{
    // Also used on output still being written: a last line that is only half there does not parse
    // and becomes an object without "event", so a caller waiting for a certain kind of event does
    // not take it for one. Empty pieces, such as the one after the closing line break, are left
    // out.
    QList<QJsonObject> objects;
    for (const QByteArray &line : written.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        objects << (document.isObject() ? document.object()
                                        : QJsonObject{{u"not JSON"_s, QString::fromUtf8(line)}});
    }
    return objects;
}

// An event in brief, for comparing a run's events at a glance: its kind and line, then the
// fields named, in order; "t" must rise from one event to the next.
QStringList brief(const QList<QJsonObject> &events, const QStringList &fields)
{
    QStringList lines;
    double lastT = 0;
    for (const QJsonObject &event : events) {
        QString line = event[u"event"].toString();
        if (event.contains(u"line"))
            line += u':' + QString::number(event[u"line"].toInt());
        for (const QString &field : fields) {
            // A text is shown as it is. Any other value is put into an array of one element,
            // written compactly, and freed of its two brackets: 100 becomes [100] and then 100.
            // Fields that the event lacks are skipped, so one list of names serves for events of
            // different kinds.
            if (event.contains(field))
                line += u' ' + field + u'=' + (event[field].isString() ? event[field].toString()
                                               : QString::fromUtf8(QJsonDocument(QJsonArray{event[field]}).toJson(QJsonDocument::Compact)).chopped(1).sliced(1));
        }
        // An event without "t" reads as -1, which is below the last time, and so is marked too: 0
        // is the starting value. Equal times pass, since two events may fall into the same tick.
        const double t = event[u"t"].toDouble(-1);
        if (t < lastT)
            line += u" (t went back)"_s;
        lastT = t;
        lines << line;
    }
    return lines;
}

// Tells whether the system's Python can import junitparser; a Python that is missing or fails
// counts as no. Tests use it to skip the part that reads the report, mostly after their other
// checks have already run.
bool junitParserInstalled()
{
    QProcess python;
    python.start(u"/usr/bin/python3"_s, {u"-c"_s, u"import junitparser"_s});
    return python.waitForFinished(60000) && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
}

} // namespace

// Qt Test runs the private slots in the order declared, with initTestCase first, and calls a test
// once for each row that its _data slot adds. The order matters in one place:
// scriptErrorConnectsNowhere checks that report.xml does not exist without removing it, so tests
// that write that file have to come after it.
class TestRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commandBytes_data();
    void commandBytes();
    void exitStatus_data();
    void exitStatus();
    void scriptErrorConnectsNowhere_data();
    void scriptErrorConnectsNowhere();
    void transcript();
    void replySplitAcrossReads();
    void scriptFromStandardInput_data();
    void scriptFromStandardInput();
    void rawWritesTheBytesAlone();
    void signalEndsInOrder_data();
    void signalEndsInOrder();
    void gbkRepliesUnderGbkLocale();
    void gbkTranscriptWritesEscapes_data();
    void gbkTranscriptWritesEscapes();
    void outputFailure_data();
    void outputFailure();
    void junitReport_data();
    void junitReport();
    void reportPlaceRefused_data();
    void reportPlaceRefused();
    void reportIntoWhatIsNoFile_data();
    void reportIntoWhatIsNoFile();
    void reportThroughLinkKeepsLinkAndMode();
    void reportWithLongestName();
    void signalEndsWithOutputFull();
    void connectTimeout();
    void reconnectStep();
    void reconnectStepThatCannotConnect();
    void reconnectAfterLoss();
    void connectTimeoutText_data();
    void connectTimeoutText();
    void repeatedRuns_data();
    void repeatedRuns();
    void expectLimits_data();
    void expectLimits();
    void quietAndStats();
    void eventsOfARun_data();
    void eventsOfARun();
    void eventsThatCannotBeOpened();
    void followTakesInput_data();
    void followTakesInput();
    void followRunsEachStepAsItComes();
    void eventsOfABurstBeforeASilence();
    void eventsNobodyReads();
    void eventsNobodyReadsThenASignal();
    void standardErrorNobodyReads_data();
    void standardErrorNobodyReads();

private:
    QString writeScript(const QByteArray &script);
    // An environment with a GBK locale of our own, so that the tests do not depend on the
    // machine's locales; empty, with why in m_gbkError, when it cannot be made.
    std::optional<QProcessEnvironment> gbkEnvironment();
    // Puts the options of a test after a valid host and port. An option that is given again in
    // more comes later on the command line: the row with the port text "41 96" relies on that
    // second --port being examined although a good one stands before it.
    QStringList arguments(quint16 port, const QStringList &more = {u"script.txt"_s}) const
    {
        return QStringList{u"--host"_s, u"127.0.0.1"_s, u"--port"_s, QString::number(port)} + more;
    }

    // The working folder of the runs and the home of script.txt, the reports and the event files.
    // It is made once and shared by the tests, so a file left by one of them is there for the
    // next.
    QTemporaryDir m_dir;
    QTemporaryDir m_locales;
    // Remembers that the locale was tried, whether that worked or not, so that localedef runs at
    // most once and a failure is reported again from m_gbkError without a second attempt.
    bool m_gbkTried = false;
    QString m_gbkError;
};

// When a check fails here, Qt Test runs none of the tests, so they may use both folders without
// looking at them again.
void TestRun::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_locales.isValid());
}

// Replaces script.txt in the shared folder and gives its path, or an empty text when it cannot be
// written whole. An empty script is no failure: 0 bytes written equals its size, and the path
// comes back. The tests pass the runner the bare name, with this folder as working directory,
// which is why the diagnostics they expect begin with "script.txt:" and no path.
QString TestRun::writeScript(const QByteArray &script)
{
    QFile file(m_dir.filePath(u"script.txt"_s));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(script) != script.size())
        return {};
    return file.fileName();
}

// Each row is a script and the exact bytes it must put on the connection. Nothing separates two
// commands there, so the expected bytes of a longer script are its commands run together.
void TestRun::commandBytes_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("wire");

    // Each button of the window, with the window's default field texts, as the first numbered
    // command of a run.
    QTest::newRow("Button3 host test") << QByteArray("host-test") << QByteArray("HOST-TEST-START");
    QTest::newRow("Button5 radio learn") << QByteArray("radio-learn") << QByteArray("RFSTUY_315M-STUDY-1");
    QTest::newRow("Button6 radio replay") << QByteArray("radio-replay") << QByteArray("RFSTUY_315M-SEND-1");
    // The address a user types comes last on the wire; the 33 before it is not in the script and
    // is put there by the runner.
    QTest::newRow("Button4 PT2262") << QByteArray("pt2262-send 286754642") << QByteArray("PT2262_315M-SEND-1,33,286754642");
    QTest::newRow("Button23 PT1527") << QByteArray("pt1527-send 149739111") << QByteArray("PT1527_315M-SEND-1,33,149739111");
    QTest::newRow("Button7 network write") << QByteArray("network-write 8192") << QByteArray("ZIGBEE_CONFIG-WRITE-02,OI,8192");
    QTest::newRow("Button8 network send") << QByteArray("network-send") << QByteArray("ZIGBEE_CONFIG-SEND-02");
    QTest::newRow("Button10 row 1 on") << QByteArray("light-row1-on 56354") << QByteArray("ZIGBEE_LIGHT-SEND-1,56354,1,1");
    QTest::newRow("Button11 row 1 off") << QByteArray("light-row1-off 56354") << QByteArray("ZIGBEE_LIGHT-SEND-1,56354,1,0");
    QTest::newRow("Button12 row 1 state") << QByteArray("light-read 56354") << QByteArray("ZIGBEE_LIGHT-READ-1,56354");
    QTest::newRow("Button9 row 2 on") << QByteArray("light-row2-on 56354") << QByteArray("ZIGBEE_LIGHT-SEND-1,56354,2,1");
    QTest::newRow("Button24 row 2 off") << QByteArray("light-row2-off 56354") << QByteArray("ZIGBEE_LIGHT-SEND-1,56354,2,0");
    QTest::newRow("Button25 row 2 state") << QByteArray("light-read 56354") << QByteArray("ZIGBEE_LIGHT-READ-1,56354");
    QTest::newRow("Button26 row 3 on") << QByteArray("light-row3-on 56354") << QByteArray("ZIGBEE_LIGHT-SEND-1,56354,3,1");
    QTest::newRow("Button27 row 3 off") << QByteArray("light-row3-off 56354") << QByteArray("ZIGBEE_LIGHT-SEND-1,56354,3,0");
    QTest::newRow("Button28 row 3 state") << QByteArray("light-read 56354") << QByteArray("ZIGBEE_LIGHT-READ-1,56354");
    QTest::newRow("Button13 curtain move") << QByteArray("curtain-move 54297 50")
                                           << QByteArray("ZIGBEE_CURTAIN-SEND-1,54297,20,50");
    // A curtain read carries its number plus 100: as the first numbered command it is 101. In the
    // row about numbers across commands it is the third and goes out as 103, and the light-read
    // after it is 4, so the 100 is added for the wire alone and the count itself does not jump.
    // host-test carries no number and uses none up.
    QTest::newRow("Button18 curtain read") << QByteArray("curtain-read 54297") << QByteArray("ZIGBEE_CURTAIN-READ-101,54297");
    QTest::newRow("Button14 dimmer set") << QByteArray("dimmer-set 54297 50") << QByteArray("ZIGBEE_DIMMER-SEND-1,54297,50");
    QTest::newRow("Button19 dimmer read") << QByteArray("dimmer-read 54297") << QByteArray("ZIGBEE_DIMMER-READ-1,54297");
    QTest::newRow("Button15 infrared configure") << QByteArray("infrared-configure 63072 5203977248")
                                                 << QByteArray("ZIGBEE_INFRARED-WRITE-1,63072,5203977248");
    QTest::newRow("Button16 infrared learn") << QByteArray("infrared-learn-key 63072 5203977248")
                                             << QByteArray("ZIGBEE_INFRARED-STUDY-1,63072,1,5203977248");
    QTest::newRow("Button17 infrared send") << QByteArray("infrared-send-key 63072 5203977248")
                                            << QByteArray("ZIGBEE_INFRARED-SEND-1,63072,1,5203977248");
    QTest::newRow("Button20 manual send") << QByteArray("send 开灯 ok") << QByteArray("开灯 ok");

    // Numbers run on across commands, from 1, as in the window.
    QTest::newRow("numbers across commands")
        << QByteArray("light-row1-on 56354\nhost-test\ncurtain-move 54297 50\ncurtain-read 54297\nlight-read 1")
        << QByteArray("ZIGBEE_LIGHT-SEND-1,56354,1,1HOST-TEST-STARTZIGBEE_CURTAIN-SEND-2,54297,20,50"
                      "ZIGBEE_CURTAIN-READ-103,54297ZIGBEE_LIGHT-READ-4,1");
    // The quotes group a field and are not sent. The first field, a blank, "1,2" and a blank, goes
    // out as typed with its comma unescaped; the second is empty, so only the comma that
    // introduces it remains at the end.
    QTest::newRow("fields as typed: blanks, commas, empty")
        << QByteArray(R"(dimmer-set " 1,2 " "")") << QByteArray("ZIGBEE_DIMMER-SEND-1, 1,2 ,");
    QTest::newRow("fields beyond ASCII, then an ASCII one") << QByteArray("light-read 开灯é\nlight-read 1\nlight-read ∞")
                                                            << QByteArray("ZIGBEE_LIGHT-READ-1,开灯éZIGBEE_LIGHT-READ-2,1"
                                                                          "ZIGBEE_LIGHT-READ-3,∞");
    QTest::newRow("empty address ends in a comma") << QByteArray(R"(light-read "")") << QByteArray("ZIGBEE_LIGHT-READ-1,");
    // The length is given because the expected bytes hold a NUL, at which a plain conversion from
    // a literal would stop. The six are a, CR, LF, NUL, FF and one backslash.
    QTest::newRow("escapes of send") << QByteArray(R"(send a\r\n\x00\xff\\)") << QByteArray("a\r\n\0\xff\\", 6);
}

void TestRun::commandBytes()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, wire);
    QVERIFY(!writeScript(script).isEmpty());
    StandIn peer;
    const Run run = runRunner(m_dir.path(), arguments(peer.port()));
    QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
    QTRY_VERIFY(peer.endSeen());
    QCOMPARE(peer.received(), wire);
}

void TestRun::exitStatus_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<std::function<StandIn *()>>("makePeer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("errors"); // a regular expression for all of standard error

    using Make = std::function<StandIn *()>;
    QTest::newRow("every expect met") << QByteArray("host-test\nexpect HOST-TEST\nlight-row1-on 56354\nexpect \"1,1\"")
                                      << Make([] { return new StandIn(echo()); }) << 0 << u""_s;
    // The connection is gone when the run ends, yet the status is 0: the last expect was met
    // before the close, and no step was left that needed the connection.
    QTest::newRow("gateway closes after the last step")
        << QByteArray("host-test\nexpect BYE") << Make([] {
               return new StandIn(replyOnce("HOST", [](StandIn &self) {
                   self.send("BYE");
                   self.close();
               }));
           })
        << 0 << u""_s;
    QTest::newRow("expect timed out, nothing came")
        << QByteArray("host-test\n\nexpect OK within 100ms") << Make([] { return new StandIn; }) << 3
        << uR"(^script\.txt:3: expected "OK" within 100ms; received since the previous expect: nothing\n$)"_s;
    // The quoted text shows CR and LF as the visible signs ␍ and ␊, so the diagnostic stays on one
    // line.
    QTest::newRow("expect timed out, other text came")
        << QByteArray("host-test\nexpect OK within 300ms")
        << Make([] { return new StandIn(replyOnce("HOST", [](StandIn &self) { self.send("NO\r\n"); })); }) << 3
        << uR"(^script\.txt:2: expected "OK" within 300ms; received since the previous expect: "NO␍␊"\n$)"_s;
    // 111 is ECONNREFUSED on Linux. The null peer makes exitStatus use a port on which nothing
    // listens.
    QTest::newRow("connection refused") << QByteArray("host-test") << Make([] { return nullptr; }) << 1
                                        << u"^qm271d-run: Asynchronous socket error 111\\n$"_s;
    // The loss ends the waiting expect at once instead of after its 10 s, and the status is 1 for
    // the connection, not 3 for an expect that timed out. Standard error holds two lines: the
    // cause, and the script line at which the run stopped.
    QTest::newRow("gateway closes before the script ends")
        << QByteArray("host-test\nexpect OK within 10s\nhost-test")
        << Make([] { return new StandIn(replyOnce("HOST", [](StandIn &self) { self.close(); })); }) << 1
        << uR"(^qm271d-run: the gateway closed the connection\nscript\.txt:2: the script ended here: the connection was lost\n$)"_s;
    // 104 is ECONNRESET on Linux. The text around the number may take either of two forms, and the
    // pattern accepts both.
    QTest::newRow("reset in the middle")
        << QByteArray("host-test\nexpect OK within 10s\nhost-test")
        << Make([] { return new StandIn(replyOnce("HOST", [](StandIn &self) { self.reset(); })); }) << 1
        << uR"(^qm271d-run: (Asynchronous socket error 104|Windows socket error: .* \(104\), on API 'recv')\nscript\.txt:2: the script ended here: the connection was lost\n$)"_s;
    // The reply is 8 MiB of the byte 85, which forms no character in UTF-8, followed by the text
    // waited for. The match must therefore be found behind a long stretch of undecodable input
    // that arrives in many reads.
    QTest::newRow("a flood, then the reply") << QByteArray("host-test\nexpect END within 60s") << Make([] {
        return new StandIn(replyOnce("HOST", [](StandIn &self) { self.send(QByteArray(8 << 20, '\x85') + "END"); }));
    }) << 0 << u""_s;
    // More than the gateway reads stays queued when the run closes.
    QTest::newRow("bytes unsent at the close")
        << QByteArray("send " + QByteArray(16 << 20, 'x')) << Make([] { return new StandIn({}, false); }) << 1
        << u"^qm271d-run: \\d+ bytes were not sent: the connection closed\\n$"_s;
}

void TestRun::exitStatus()
{
    QFETCH(QByteArray, script);
    QFETCH(std::function<StandIn *()>, makePeer);
    QFETCH(int, status);
    QFETCH(QString, errors);
    QVERIFY(!writeScript(script).isEmpty());
    const std::unique_ptr<StandIn> peer(makePeer());
    const Run run = runRunner(m_dir.path(), arguments(peer ? peer->port() : closedLoopbackPort()), {},
                              QProcessEnvironment::systemEnvironment(), {}, false);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, status);
    const QString text = QString::fromUtf8(run.errors);
    QVERIFY2(QRegularExpression(errors).match(text).hasMatch(), qPrintable(text));
}

// Each row is a command line or script that must be refused as a whole. In the first one only the
// last of three lines is wrong, and still the host-test before it is not sent, so the script is
// checked to its end before anything connects.
void TestRun::scriptErrorConnectsNowhere_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("errors");

    // Follows the message when the command line is wrong. Errors in the script or in reading it
    // stand alone, without this text.
    const QString usage = u"Usage: qm271d-run --host HOST [--port PORT] [--raw | --quiet] [--repeat N] [--keep-going]\n"
                          "                  [--stats] [--junit FILE] [--connect-timeout DURATION] [--reconnect]\n"
                          "                  [--events FILE | -] [--follow] [SCRIPT | -]\n"
                          "Try 'qm271d-run --help' for more.\n"_s;
    QTest::newRow("wrong last line") << QByteArray("host-test\nexpect OK\nlight-row1-on")
                                     << QStringList{u"script.txt"_s}
                                     << u"script.txt:3: light-row1-on takes 1 argument (light-row1-on ADDRESS), not 0\n"_s;
    QTest::newRow("bad port text") << QByteArray("host-test") << QStringList{u"--port"_s, u"41 96"_s, u"script.txt"_s}
                                   << u"qm271d-run: '41 96' is not a valid integer value\n"_s + usage;
    // The script.txt written for this row is empty and plays no part, as the options name another
    // file, which does not exist.
    QTest::newRow("missing script") << QByteArray() << QStringList{u"nothing-here.txt"_s}
                                    << u"qm271d-run: cannot read nothing-here.txt: No such file or directory\n"_s;
    QTest::newRow("two scripts") << QByteArray("host-test") << QStringList{u"script.txt"_s, u"script.txt"_s}
                                 << u"qm271d-run: Unexpected argument 'script.txt'.\n"_s + usage;
    QTest::newRow("no runs") << QByteArray("host-test") << QStringList{u"--repeat"_s, u"0"_s, u"script.txt"_s}
                             << u"qm271d-run: --repeat takes a number of runs, 1 or more, not '0'\n"_s + usage;
    QTest::newRow("runs not a number") << QByteArray("host-test") << QStringList{u"--repeat=many"_s, u"script.txt"_s}
                                       << u"qm271d-run: --repeat takes a number of runs, 1 or more, not 'many'\n"_s + usage;
    QTest::newRow("raw and quiet") << QByteArray("host-test") << QStringList{u"--raw"_s, u"--quiet"_s, u"script.txt"_s}
                                   << u"qm271d-run: --raw and --quiet do not go together: --raw writes the received "
                                      "bytes, --quiet nothing\n"_s
                                          + usage;
    QTest::newRow("follow with a script file") << QByteArray("host-test") << QStringList{u"--follow"_s, u"script.txt"_s}
                                               << u"qm271d-run: --follow runs the steps of standard input as they come: "
                                                  "the script must be -, not 'script.txt'\n"_s
                                                      + usage;
    QTest::newRow("follow with repeat") << QByteArray() << QStringList{u"--follow"_s, u"--repeat"_s, u"2"_s, u"-"_s}
                                        << u"qm271d-run: --follow and --repeat do not go together: each step of "
                                           "standard input runs once\n"_s
                                               + usage;
    QTest::newRow("events without a name") << QByteArray("host-test") << QStringList{u"--events="_s, u"script.txt"_s}
                                           << u"qm271d-run: --events takes the file name, or - for standard output\n"_s
                                                  + usage;
    QTest::newRow("raw and events on standard output")
        << QByteArray("host-test") << QStringList{u"--raw"_s, u"--events"_s, u"-"_s, u"script.txt"_s}
        << u"qm271d-run: --raw and --events - do not go together: both would write to standard output\n"_s + usage;
    // The two options spell one file differently, out.txt and ./out.txt, so comparing the texts
    // alone would not find it. The message quotes the spelling given to --events.
    QTest::newRow("events and report in one file")
        << QByteArray("host-test") << QStringList{u"--junit"_s, u"out.txt"_s, u"--events"_s, u"./out.txt"_s, u"script.txt"_s}
        << u"qm271d-run: --events and --junit name the same file, './out.txt'\n"_s + usage;
    const QString noSteps = u": no steps: the script is empty or holds only blank lines and comments\n"_s;
    // The source is named as the user knows it: script.txt for the file, <stdin> in the next row
    // for standard input. An empty script counts as an error with status 2, so a generator that
    // wrote nothing does not pass as a successful run.
    QTest::newRow("empty script") << QByteArray() << QStringList{u"script.txt"_s} << u"script.txt"_s + noSteps;
    QTest::newRow("empty standard input") << QByteArray() << QStringList{u"-"_s} << u"<stdin>"_s + noSteps;
    QTest::newRow("comments only") << QByteArray("# generated: nothing\n") << QStringList{u"script.txt"_s}
                                   << u"script.txt"_s + noSteps;
    // Read with a bound: an endless source is no exhausted memory.
    QTest::newRow("script without end") << QByteArray() << QStringList{u"/dev/zero"_s}
                                        << u"/dev/zero: longer than 33554432 bytes (32 MiB), the most a script may hold\n"_s;
    QTest::newRow("a folder as the script") << QByteArray() << QStringList{u"."_s}
                                            << u"qm271d-run: cannot read .: Is a directory\n"_s;
    QTest::newRow("NUL byte") << "host-test\n\0"_ba << QStringList{u"script.txt"_s}
                              << uR"(script.txt:2: a NUL byte at column 1: write \x00 for that byte)"_s + u'\n';
    // The literal is split before B because \xFFB would be read as one hexadecimal escape. "send
    // A" takes six columns, so the byte FF is at column 7.
    QTest::newRow("raw byte that is no text")
        << QByteArray("send A\xFF" "B") << QStringList{u"script.txt"_s}
        << uR"(script.txt:1: column 7: the byte FF is no text in UTF-8: write \xFF for that byte)"_s + u'\n';
    QTest::newRow("within and no duration")
        << QByteArray("host-test\nexpect NOPE within 1e12s") << QStringList{u"script.txt"_s}
        << uR"(script.txt:2: within takes a duration such as 500ms or 1.5s, not "1e12s": a text that ends so is written in double quotes)"_s
               + u'\n';
    // No report either: the run never began.
    QTest::newRow("script error with a report asked for")
        << QByteArray("expect") << QStringList{u"--junit"_s, u"report.xml"_s, u"script.txt"_s}
        << u"script.txt:1: expect needs a text\n"_s;
}

void TestRun::scriptErrorConnectsNowhere()
{
    QFETCH(QByteArray, script);
    QFETCH(QStringList, options);
    QFETCH(QString, errors);
    QVERIFY(!writeScript(script).isEmpty());
    StandIn peer;
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), options));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(QString::fromUtf8(run.errors), errors);
    QCOMPARE(run.out, QByteArray());
    QVERIFY(pollRoundTrip());
    // Two checks, because a connection may already have been delivered and counted, or may still
    // lie in the listener's backlog.
    QCOMPARE(peer.connections(), 0);
    QVERIFY(!peer.connectionWaiting());
    // Not removed beforehand: this holds because the tests that write report.xml are declared
    // further down in the class. Moving one of them above this test would make it fail for a
    // reason of its own.
    QVERIFY(!QFile::exists(m_dir.filePath(u"report.xml"_s)));
}

void TestRun::transcript()
{
    QVERIFY(!writeScript("host-test\nexpect \"\\r\\n\"\nsend a\\tb\\x01\n").isEmpty());
    StandIn peer(replyOnce("HOST", [](StandIn &self) { self.send("OK\r\n"); }));
    const Run run = runRunner(m_dir.path(), arguments(peer.port()));
    QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
    // In a UTF-8 transcript CR, LF and the byte 01 appear as the signs ␍, ␊ and ␁, while a tab
    // stays a tab. The reply ends in a line break of its own and still takes exactly one line.
    QCOMPARE(events(run.out), (QStringList{u"> HOST-TEST-START"_s, u"< OK␍␊"_s, u"> a\tb␁"_s}));
    QCOMPARE(run.errors, QByteArray());
}

void TestRun::replySplitAcrossReads()
{
    // The wait lets the first half arrive alone, so that the expect sees it in two reads.
    QVERIFY(!writeScript("send A\nwait 300ms\nsend B\nexpect HELLO within 5s\n").isEmpty());
    // Looks at the new chunk and not at everything received, so that the A from the first command
    // does not bring a second HEL when B arrives.
    StandIn peer([](StandIn &self, const QByteArray &chunk, const QByteArray &) {
        if (chunk.contains('A'))
            self.send("HEL");
        if (chunk.contains('B'))
            self.send("LO");
    });
    const Run run = runRunner(m_dir.path(), arguments(peer.port()));
    QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
    // HEL comes during the wait, before the expect has started, and still counts: the expect looks
    // at what came since the previous expect, and HEL and LO together make HELLO. The transcript
    // keeps the two reads apart.
    QCOMPARE(events(run.out), (QStringList{u"> A"_s, u"< HEL"_s, u"> B"_s, u"< LO"_s}));
}

void TestRun::scriptFromStandardInput_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::newRow("given as -") << QStringList{u"-"_s};
    QTest::newRow("left out") << QStringList{};
}

void TestRun::scriptFromStandardInput()
{
    // An empty list leaves the script off the command line altogether, which must mean the same as
    // a single dash.
    QFETCH(QStringList, script);
    StandIn peer(echo());
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), script), "host-test\nexpect START\nbad-step\n");
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.errors.startsWith("<stdin>:3: unknown step \"bad-step\""), run.errors.constData());

    // Lines ending in CR LF are accepted; if the CR stayed, the command would be unknown and the
    // expected text would hold one character too many.
    const Run good = runRunner(m_dir.path(), arguments(peer.port(), script), "host-test\r\nexpect START\r\n");
    QVERIFY2(good.finished && good.exitCode == 0, good.errors.constData());
    QCOMPARE(peer.received(), QByteArray("HOST-TEST-START"));

    // As an editor on another system saves it.
    StandIn second(echo());
    // The three bytes EF BB BF are the UTF-8 byte order mark. It has to be dropped before the
    // first step is read, or the step would not be known as host-test.
    const Run marked = runRunner(m_dir.path(), arguments(second.port(), script), "\xEF\xBB\xBFhost-test\r\n");
    QVERIFY2(marked.finished && marked.exitCode == 0, marked.errors.constData());
    QCOMPARE(second.received(), QByteArray("HOST-TEST-START"));
}

void TestRun::rawWritesTheBytesAlone()
{
    QVERIFY(!writeScript("host-test\nexpect END\n").isEmpty());
    // The length is given because the reply begins with a NUL byte. It mixes in a line break and
    // bytes that are no UTF-8, so a detour through text on the way to standard output would change
    // it.
    const QByteArray reply("\0\xff\xfe\r\nbinary\x85 END", 17);
    StandIn peer(replyOnce("HOST", [&](StandIn &self) { self.send(reply); }));
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), {u"--raw"_s, u"script.txt"_s}));
    QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
    QCOMPARE(run.out, reply);
}

void TestRun::signalEndsInOrder_data()
{
    // The status follows the shell's convention of 128 plus the signal's number: SIGINT is 2 and
    // gives 130, SIGTERM is 15 and gives 143.
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("SIGINT") << SIGINT << 130 << QByteArray("SIGINT");
    QTest::newRow("SIGTERM") << SIGTERM << 143 << QByteArray("SIGTERM");
    QTest::newRow("SIGHUP") << SIGHUP << 129 << QByteArray("SIGHUP");
    QTest::newRow("SIGUSR1") << SIGUSR1 << 138 << QByteArray("SIGUSR1");
    QTest::newRow("SIGUSR2") << SIGUSR2 << 140 << QByteArray("SIGUSR2");
    QTest::newRow("SIGQUIT") << SIGQUIT << 131 << QByteArray("SIGQUIT");
    QTest::newRow("SIGALRM") << SIGALRM << 142 << QByteArray("SIGALRM");
    // The first real-time signal is not a fixed number but is asked of the C library at run time,
    // so both the number and the status are computed here and the name is given relative to it.
    QTest::newRow("a real-time signal") << SIGRTMIN + 1 << 128 + SIGRTMIN + 1 << QByteArray("SIGRTMIN+1");
}

void TestRun::signalEndsInOrder()
{
    QFETCH(int, signalNumber);
    QFETCH(int, status);
    QFETCH(QByteArray, name);
    QVERIFY(!writeScript("host-test\nexpect NEVER within 100s\nhost-test\n").isEmpty());
    StandIn peer(replyOnce("HOST", [](StandIn &self) { self.send("WORKING"); }));
    QFile::remove(m_dir.filePath(u"report.xml"_s));
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), {u"--junit"_s, u"report.xml"_s, u"script.txt"_s}), {},
                              QProcessEnvironment::systemEnvironment(), [&](QProcess &process) {
                                  // Once the command is out, the run waits in its expect.
                                  QTRY_VERIFY_WITH_TIMEOUT(peer.received() == "HOST-TEST-START", 60000);
                                  ::kill(pid_t(process.processId()), signalNumber);
                              },
                              true, [signalNumber](QProcess &process) {
                                  // As a shell starts it, whatever this test's parent ignores.
                                  process.setChildProcessModifier([signalNumber] { ::signal(signalNumber, SIG_DFL); });
                              });
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, status);
    // A report still being written has a name that continues after report.xml, and none may be
    // left when a signal ends the run.
    QCOMPARE(QDir(m_dir.path()).entryList({u"report.xml.*"_s}), QStringList());
    QCOMPARE(run.errors, "qm271d-run: stopped by " + name + "\n");
    QCOMPARE(events(run.out), (QStringList{u"> HOST-TEST-START"_s, u"< WORKING"_s}));
    // An orderly close: the gateway sees the end of the stream, and the rest of the script
    // never ran.
    QTRY_VERIFY(peer.endSeen());
    QCOMPARE(peer.received(), QByteArray("HOST-TEST-START"));
    // The report names the signal for the connection and for the expect it interrupted.
    if (!junitParserInstalled())
        QSKIP("Debian's python3-junitparser is not installed (scripts/test installs it)");
    QString error;
    const QString stopped = u"qm271d-run: stopped by "_s + QString::fromLatin1(name);
    // Only expects and the connection are cases, so a script of three steps makes two. The signal
    // counts as an error in both, not as a failure: the expect neither matched nor reached its
    // limit.
    QCOMPARE(readReport(m_dir.filePath(u"report.xml"_s), error),
             (QStringList{u"suite script.txt: 2 tests, 0 failures, 2 errors, 0 skipped"_s,
                          u"2: expect NEVER | error | "_s + stopped, u"connection | error | "_s + stopped}));
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

std::optional<QProcessEnvironment> TestRun::gbkEnvironment()
{
    if (!m_gbkTried) {
        // Set before the attempt, so that a failure too is final. Later calls go straight to the
        // stored error, or to the environment when it is empty.
        m_gbkTried = true;
        QProcess localedef;
        // Joins localedef's error output to its standard output, so that the readAll below finds
        // the reason for a failure.
        localedef.setProcessChannelMode(QProcess::MergedChannels);
        localedef.start(u"localedef"_s, {u"-f"_s, u"GBK"_s, u"-i"_s, u"zh_CN"_s, m_locales.filePath(u"zh_CN.GBK"_s)});
        if (!localedef.waitForFinished(120000) || localedef.exitStatus() != QProcess::NormalExit
            || localedef.exitCode() != 0) {
            m_gbkError = u"cannot make the zh_CN.GBK locale (localedef -f GBK -i zh_CN): "_s
                         + (localedef.error() == QProcess::FailedToStart ? u"localedef is not installed"_s
                                                                          : QString::fromLocal8Bit(localedef.readAll()));
        }
    }
    if (!m_gbkError.isEmpty())
        return std::nullopt;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // LOCPATH makes the C library look for locales in the folder where localedef wrote this one,
    // and LC_ALL outranks the other locale variables of the machine. Only the child gets them; the
    // test program's own locale does not change.
    environment.insert(u"LOCPATH"_s, m_locales.path());
    environment.insert(u"LC_ALL"_s, u"zh_CN.GBK"_s);
    return environment;
}

void TestRun::gbkRepliesUnderGbkLocale()
{
    const std::optional<QProcessEnvironment> environment = gbkEnvironment();
    if (!environment)
        QSKIP(qPrintable(m_gbkError));

    // 开 is BF AA and 灯 is B5 C6 in GBK: the script, the wire and the transcript all use it.
    QVERIFY(!writeScript("send \xBF\xAA\nexpect \xBF\xAA\xB5\xC6\n").isEmpty());
    // The comparison is with everything received, so the answer waits until both bytes of 开 are
    // there, even if they come in two reads.
    StandIn peer([](StandIn &self, const QByteArray &, const QByteArray &all) {
        // The pair of 灯 split between two sends: the runner still decodes it whole.
        if (all == "\xBF\xAA") {
            self.send("\xBF\xAA\xB5");
            self.send("\xC6 OK");
        }
    });
    const Run run = runRunner(m_dir.path(), arguments(peer.port()), {}, *environment);
    QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
    // The command goes out in the locale's encoding: two bytes, where UTF-8 would take three.
    QCOMPARE(peer.received(), QByteArray("\xBF\xAA"));
    const QByteArray out = run.out;
    QVERIFY2(out.contains(" > \xBF\xAA\n"), out.toHex(' ').constData());
    // Whether the two sends arrive in one read or two, the character comes out whole.
    QVERIFY2(out.contains(" < \xBF\xAA\xB5\xC6 OK\n") || (out.contains(" < \xBF\xAA\n") && out.contains(" < \xB5\xC6 OK\n")),
             out.toHex(' ').constData());
}

// GBK has no codes for signs such as ␍, so under this locale the transcript writes control
// characters as escapes in the script's own notation. The raw literals below hold real
// backslashes: \r there is two characters in the expected output.
void TestRun::gbkTranscriptWritesEscapes_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("line"); // the transcript's line for the reply, in GBK
    QTest::addColumn<QByteArray>("errors");

    // 网关在线 in GBK.
    const QByteArray online("\xCD\xF8\xB9\xD8\xD4\xDA\xCF\xDF");
    QTest::newRow("CR LF as the script's escapes") << QByteArray("host-test\nexpect OK\n") << online + " OK\r\n" << 0
                                                   << "< " + online + R"( OK\r\n)" << QByteArray();
    QTest::newRow("tab, backslash, controls, a byte that forms no character")
        << QByteArray("host-test\nexpect Z\n") << QByteArray("\t\\\0\x7f?\xff Z", 8) << 0
        << QByteArray(R"(< \t\\\x00\x7F?\u{FFFD} Z)") << QByteArray();
    // Diagnostics quote what came in the same way.
    QTest::newRow("expect timed out") << QByteArray("host-test\nexpect DONE within 300ms\n") << QByteArray("NO\r\n") << 3
                                      << QByteArray(R"(< NO\r\n)")
                                      << QByteArray(R"(script.txt:2: expected "DONE" within 300ms; received since the previous expect: "NO\r\n")"
                                                    "\n");
}

void TestRun::gbkTranscriptWritesEscapes()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, errors);
    const std::optional<QProcessEnvironment> environment = gbkEnvironment();
    if (!environment)
        QSKIP(qPrintable(m_gbkError));
    QVERIFY(!writeScript(script).isEmpty());
    StandIn peer(replyOnce("HOST", [&](StandIn &self) { self.send(reply); }));
    const Run run = runRunner(m_dir.path(), arguments(peer.port()), {}, *environment);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, status);
    QCOMPARE(run.errors, errors);
    // Read back without the time stamps: the reply is one line.
    const QList<QByteArray> lines = run.out.split('\n');
    // The command, the reply, and the empty piece after the last line break. A reply whose CR LF
    // were written out raw would give more.
    QCOMPARE(lines.size(), 3);
    // The stamp HH:MM:SS.mmm has 12 characters and a blank follows, so the line's own text begins
    // at index 13. The bytes are compared undecoded, because they are GBK.
    QCOMPARE(lines[1].mid(13), line);
}

// How standard output fails: a full disk, closed before the start, a reader that goes away.
enum class OutputEnd { Full, Closed, ReaderGone };
Q_DECLARE_METATYPE(OutputEnd)

void TestRun::outputFailure_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<OutputEnd>("end");
    QTest::addColumn<QByteArray>("errors");

    const QByteArray full("qm271d-run: standard output: No space left on device\n");
    const QByteArray closed("qm271d-run: standard output: Bad file descriptor\n");
    const QByteArray steps("host-test\nexpect OK within 10s\nhost-test\n");
    // Gives each way of failing to both kinds of output, the transcript and the raw bytes, since
    // the status and messages must be the same for the two.
    for (const bool raw : {false, true}) {
        const QStringList options = raw ? QStringList{u"--raw"_s, u"script.txt"_s} : QStringList{u"script.txt"_s};
        const char *what = raw ? "raw bytes" : "transcript";
        QTest::addRow("%s into a full disk", what) << options << steps << OutputEnd::Full << full;
        QTest::addRow("%s, output closed at the start", what) << options << steps << OutputEnd::Closed << closed;
        // Said by nobody: whoever closed the pipe knows.
        QTest::addRow("%s, the reader goes away", what) << options << steps << OutputEnd::ReaderGone << QByteArray();
        // With no expect the run is not waiting for the reply when the reader goes. The status
        // wanted is still 4, so a failure of the output counts even after the last step has run.
        QTest::addRow("%s, the reader goes away after the last step", what)
            << options << QByteArray("host-test\n") << OutputEnd::ReaderGone << QByteArray();
    }
}

void TestRun::outputFailure()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, script);
    QFETCH(OutputEnd, end);
    QFETCH(QByteArray, errors);
    QVERIFY(!writeScript(script).isEmpty());

    // The reader is the read end of a pipe whose write end is the runner's standard output;
    // it goes away before the gateway answers, so that an answer meets it gone.
    int reader[2] = {-1, -1};
    // Both ends are close-on-exec, so the runner does not inherit them by accident. If it held the
    // read end itself, the pipe would still have a reader after this test closed its own end, and
    // the write would never fail.
    if (end == OutputEnd::ReaderGone)
        QVERIFY(::pipe2(reader, O_CLOEXEC) == 0);
    // Closes the read end first and answers afterwards, in that order, so that the runner has no
    // reader left by the time it writes the reply. Setting the entry to -1 tells the clean-up
    // below that this end is already closed.
    StandIn peer(replyOnce("HOST", [&](StandIn &self) {
        if (reader[0] >= 0) {
            ::close(reader[0]);
            reader[0] = -1;
        }
        self.send("OK\r\n");
    }));
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), options), {}, QProcessEnvironment::systemEnvironment(),
                              {}, true, [&](QProcess &process) {
                                  if (end == OutputEnd::Full)
                                      process.setStandardOutputFile(u"/dev/full"_s);
                                  const int writeEnd = reader[1];
                                  // Runs in the child between fork and exec, where only calls such
                                  // as close and dup2 are allowed. The copy that dup2 makes on
                                  // standard output does not inherit the close-on-exec flag, so it
                                  // stays open in the runner while the original pipe ends
                                  // disappear. The values are captured as copies because the
                                  // modifier runs later than this line.
                                  process.setChildProcessModifier([end, writeEnd] {
                                      if (end == OutputEnd::Closed)
                                          ::close(STDOUT_FILENO);
                                      else if (end == OutputEnd::ReaderGone)
                                          ::dup2(writeEnd, STDOUT_FILENO);
                                  });
                              });
    // Closes what is still open in the test: the write end, and the read end if the gateway never
    // answered, as when standard output was closed from the start.
    for (int &fd : reader) {
        if (fd >= 0)
            ::close(fd);
    }
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 4);
    QCOMPARE(run.errors, errors);
    if (end == OutputEnd::Closed) {
        // Found before anything connected.
        QVERIFY(pollRoundTrip());
        // A closed standard output shows itself before any traffic, so the runner must give up
        // without a connection. The other two ways show only when something is written, and their
        // checks follow below.
        QCOMPARE(peer.connections(), 0);
        QVERIFY(!peer.connectionWaiting());
        return;
    }
    // An orderly close, and nothing after the failure was sent.
    QTRY_VERIFY(peer.endSeen());
    // The third step, a second host-test, must not appear: the run ends at the failed write
    // although the gateway goes on answering.
    QCOMPARE(peer.received(), QByteArray("HOST-TEST-START"));
}

void TestRun::junitReport_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<std::function<StandIn *()>>("makePeer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("report");

    using Make = std::function<StandIn *()>;
    // NUL, U+FFFF and bytes that are no UTF-8 in what the timed-out expect quotes: the report
    // stays valid XML.
    QTest::newRow("met, timed out, not reached")
        << QByteArray("host-test\nexpect OK within 5s\nexpect \"NEVER <&>\" within 300ms\nexpect LATER\n")
        << Make([] {
               return new StandIn(replyOnce("HOST", [](StandIn &self) { self.send(QByteArray("OK\0\xEF\xBF\xBF\xFF!", 8)); }));
           })
        << 3
        << QStringList{u"suite script.txt: 4 tests, 1 failures, 0 errors, 1 skipped"_s, u"2: expect OK | passed"_s,
                       u"3: expect NEVER <&> | failure | script.txt:3: expected \"NEVER <&>\" within 300ms; received since "
                       "the previous expect: \"␀\\u{FFFF}\uFFFD!\""_s,
                       u"4: expect LATER | skipped"_s, u"connection | passed"_s};
    // Nothing was ever waited for, so the expect is skipped and the only error is the connection's
    // own case.
    QTest::newRow("connection refused") << QByteArray("host-test\nexpect OK\n") << Make([] { return nullptr; }) << 1
                                        << QStringList{u"suite script.txt: 2 tests, 0 failures, 1 errors, 1 skipped"_s,
                                                       u"2: expect OK | skipped"_s,
                                                       u"connection | error | qm271d-run: Asynchronous socket error 111"_s};
    // The loss is counted twice, for the expect it interrupted and for the connection, hence two
    // errors. The expect after it was not reached and is skipped.
    QTest::newRow("connection lost while an expect waits")
        << QByteArray("host-test\nexpect OK within 10s\nexpect MORE\n")
        << Make([] { return new StandIn(replyOnce("HOST", [](StandIn &self) { self.close(); })); }) << 1
        << QStringList{u"suite script.txt: 3 tests, 0 failures, 2 errors, 1 skipped"_s,
                       u"2: expect OK | error | qm271d-run: the gateway closed the connection"_s,
                       u"3: expect MORE | skipped"_s,
                       u"connection | error | qm271d-run: the gateway closed the connection"_s};
}

void TestRun::junitReport()
{
    QFETCH(QByteArray, script);
    QFETCH(std::function<StandIn *()>, makePeer);
    QFETCH(int, status);
    QFETCH(QStringList, report);
    if (!junitParserInstalled())
        QSKIP("Debian's python3-junitparser is not installed (scripts/test installs it)");
    QVERIFY(!writeScript(script).isEmpty());
    // An old report would hide a run that wrote none.
    QFile::remove(m_dir.filePath(u"report.xml"_s));
    const std::unique_ptr<StandIn> peer(makePeer());
    const Run run = runRunner(m_dir.path(),
                              arguments(peer ? peer->port() : closedLoopbackPort(),
                                        {u"--junit"_s, u"report.xml"_s, u"script.txt"_s}));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, status);
    QString error;
    QCOMPARE(readReport(m_dir.filePath(u"report.xml"_s), error), report);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Renamed into place: no temporary file stays behind.
    QCOMPARE(QDir(m_dir.path()).entryList({u"report.xml*"_s}, QDir::Files), QStringList{u"report.xml"_s});
}

void TestRun::reportPlaceRefused_data()
{
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("error");
    // Each error must come before the run and name the report as it was given on the command line.
    // The rows about the script protect the user's own file, also when the path leads to it
    // through a link.
    QTest::newRow("no such folder") << u"no-such-folder/report.xml"_s << u"No such file or directory"_s;
    QTest::newRow("a folder") << u"folder"_s << u"Is a directory"_s;
    QTest::newRow("a folder that takes no file") << u"locked/report.xml"_s << u"Permission denied"_s;
    QTest::newRow("the script") << u"script.txt"_s << u"the report would replace the script script.txt"_s;
    QTest::newRow("the script through a link") << u"script-link.xml"_s
                                               << u"the report would replace the script script.txt"_s;
}

// Found before anything connects, and nothing is touched.
void TestRun::reportPlaceRefused()
{
    QFETCH(QString, report);
    QFETCH(QString, error);
    // Permission bits do not hold root back, so the refusal this row waits for would not come.
    if (report.startsWith(u"locked/") && ::geteuid() == 0)
        QSKIP("root writes into any folder");
    const QByteArray script("host-test\n");
    QVERIFY(!writeScript(script).isEmpty());
    // Made again for each row; from the second row on the folders and the link are already there
    // and the calls just fail, which is why their results are not looked at.
    QDir(m_dir.path()).mkdir(u"folder"_s);
    QDir(m_dir.path()).mkdir(u"locked"_s);
    // Without the owner's write permission no file can be created in the folder, and the report's
    // temporary file is the first to meet that.
    QFile::setPermissions(m_dir.filePath(u"locked"_s), QFile::ReadOwner | QFile::ExeOwner);
    QFile::link(u"script.txt"_s, m_dir.filePath(u"script-link.xml"_s));
    StandIn peer;
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), {u"--junit"_s, report, u"script.txt"_s}));
    // Given back right after the run and ahead of the checks, since a failing check leaves the
    // function at once and the folder would stay locked.
    QFile::setPermissions(m_dir.filePath(u"locked"_s), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(QString::fromUtf8(run.errors), u"qm271d-run: %1: %2\n"_s.arg(report, error));
    QVERIFY(pollRoundTrip());
    QCOMPARE(peer.connections(), 0);
    // The script must still hold its own bytes, and the link must still be a link: a place that is
    // refused is neither emptied nor replaced.
    QFile kept(m_dir.filePath(u"script.txt"_s));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), script);
    QVERIFY(QFileInfo(m_dir.filePath(u"script-link.xml"_s)).isSymLink());
    QCOMPARE(QDir(m_dir.path()).entryList({u"*.XXXXXX"_s, u"script.txt.*"_s, u"folder.*"_s}), QStringList());
}

enum class Node { NullDevice, FullDevice, Fifo, StandardOutput };
Q_DECLARE_METATYPE(Node)

void TestRun::reportIntoWhatIsNoFile_data()
{
    QTest::addColumn<Node>("node");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("errors");
    QTest::newRow("a null device") << Node::NullDevice << 0 << QByteArray();
    QTest::newRow("a full device") << Node::FullDevice << 4 << QByteArray("qm271d-run: full: No space left on device\n");
    QTest::newRow("a FIFO") << Node::Fifo << 0 << QByteArray();
    QTest::newRow("standard output, a pipe") << Node::StandardOutput << 0 << QByteArray();
}

// Written into, never renamed over: the node is still what it was.
void TestRun::reportIntoWhatIsNoFile()
{
    QFETCH(Node, node);
    QFETCH(int, status);
    QFETCH(QByteArray, errors);
    QVERIFY(!writeScript("host-test\nexpect OK\n").isEmpty());
    QString report;
    int fifoReader = -1;
    // For standard output the path is a name that is only removed here and not used again, as the
    // report then goes to /dev/stdout.
    const QString path = m_dir.filePath(node == Node::Fifo ? u"fifo"_s : node == Node::FullDevice ? u"full"_s : u"null"_s);
    QFile::remove(path);
    switch (node) {
    // Linux gives the null device the numbers 1 and 3 and the full device 1 and 7. Making the node
    // takes root's rights, and a file system mounted without devices lets it be made but not
    // opened; either case skips the row, as neither says anything about the runner.
    case Node::NullDevice:
    case Node::FullDevice:
        // A device node of the test's own, so that a fault replaces nothing of the machine's.
        if (::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0666, makedev(1, node == Node::NullDevice ? 3 : 7)) != 0)
            QSKIP("making a device node needs root");
        if (const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY); fd < 0)
            QSKIP("the temporary folder's file system opens no device");
        else
            ::close(fd);
        report = QFileInfo(path).fileName();
        break;
    case Node::Fifo:
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        // Opened for reading before the runner starts, and without waiting, because an ordinary
        // open would block until a writer comes. With a reader there, the runner's open for
        // writing does not wait either, and since this end stays open the report remains in the
        // FIFO until it is read after the run.
        fifoReader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(fifoReader >= 0);
        report = path;
        break;
    case Node::StandardOutput:
        report = u"/dev/stdout"_s;
        break;
    }
    StandIn peer(replyOnce("HOST", [](StandIn &self) { self.send("OK"); }));
    // With --quiet the transcript is off, so in the row for standard output the report is the only
    // thing in the pipe.
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), {u"--quiet"_s, u"--junit"_s, report, u"script.txt"_s}));
    QVERIFY(run.finished);
    QCOMPARE(run.errors, errors);
    QCOMPARE(run.exitCode, status);
    QByteArray written;
    if (node == Node::Fifo) {
        char chunk[65536];
        // Ends at 0, which a FIFO gives when it is empty and its writers have closed it; the
        // runner has exited by then.
        for (ssize_t n; (n = ::read(fifoReader, chunk, sizeof chunk)) > 0;)
            written.append(chunk, n);
        ::close(fifoReader);
    } else if (node == Node::StandardOutput) {
        written = run.out;
    }
    if (node == Node::Fifo || node == Node::StandardOutput) {
        QVERIFY2(written.startsWith("<?xml") && written.endsWith("</testsuites>\n"), written.constData());
        QVERIFY(written.contains("<testcase classname=\"script.txt\" name=\"2: expect OK\""));
    }
    if (node != Node::StandardOutput) {
        // lstat looks at the name itself and does not follow a link, so a file or link put in the
        // node's place would be noticed.
        struct stat status{};
        QVERIFY(::lstat(QFile::encodeName(path).constData(), &status) == 0);
        QVERIFY(node == Node::Fifo ? S_ISFIFO(status.st_mode) : S_ISCHR(status.st_mode));
    }
    QCOMPARE(QDir(m_dir.path()).entryList({u"null.*"_s, u"full.*"_s, u"fifo.*"_s}), QStringList());
}

// The report lands where the link points, the link stays, and a report that is replaced keeps
// its permission bits.
void TestRun::reportThroughLinkKeepsLinkAndMode()
{
    QVERIFY(!writeScript("host-test\n").isEmpty());
    QDir(m_dir.path()).mkpath(u"reports"_s);
    const QString target = m_dir.filePath(u"reports/real.xml"_s);
    const QString link = m_dir.filePath(u"link.xml"_s);
    QFile::remove(target);
    QFile::remove(link);
    // The link's target is relative and so counts from the folder of the link, not from the
    // runner's idea of the path. At first it points at a file that does not exist yet.
    QVERIFY(QFile::link(u"reports/real.xml"_s, link));
    // The first round creates the report through a dangling link. The second replaces it after its
    // mode was set to 0640, which a new file renamed into place would lose unless the runner
    // carries it over.
    for (const bool exists : {false, true}) {
        if (exists)
            QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        StandIn peer;
        const Run run = runRunner(m_dir.path(), arguments(peer.port(), {u"--junit"_s, u"link.xml"_s, u"script.txt"_s}));
        QVERIFY2(run.succeeded(), run.errors.constData());
        QVERIFY(QFileInfo(link).isSymLink());
        QFile report(target);
        QVERIFY(report.open(QIODevice::ReadOnly));
        QVERIFY(report.readAll().endsWith("</testsuites>\n"));
        if (exists) {
            struct stat status{};
            QVERIFY(::stat(QFile::encodeName(target).constData(), &status) == 0);
            // The mask drops the file type and leaves the permission bits with set-user-ID,
            // set-group-ID and sticky. 0640 is read and write for the owner and read for the
            // group, as set above.
            QCOMPARE(status.st_mode & 07777, mode_t(0640));
        }
    }
    QCOMPARE(QDir(m_dir.filePath(u"reports"_s)).entryList(QDir::Files), QStringList{u"real.xml"_s});
}

// A name the file system takes, which the temporary file's suffix would make too long.
void TestRun::reportWithLongestName()
{
    QVERIFY(!writeScript("host-test\n").isEmpty());
    // 251 letters and the four of .xml make 255 bytes, the longest name common Linux file systems
    // take. One character more, as in a temporary name built by adding a suffix, would be refused.
    const QString name = QString(251, u'r') + u".xml"_s;
    StandIn peer;
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), {u"--junit"_s, name, u"script.txt"_s}));
    QVERIFY2(run.succeeded(), run.errors.constData());
    QFile report(m_dir.filePath(name));
    QVERIFY(report.open(QIODevice::ReadOnly));
    QVERIFY(report.readAll().endsWith("</testsuites>\n"));
    report.remove();
    QCOMPARE(QDir(m_dir.path()).entryList({u"rrr*"_s}), QStringList());
}

// Standard output into a pipe that nobody reads, full: the signal still ends the run, and the
// report is whole.
void TestRun::signalEndsWithOutputFull()
{
    QVERIFY(!writeScript("host-test\nexpect NEVER within 100s\n").isEmpty());
    int pipe[2] = {-1, -1};
    QVERIFY(::pipe2(pipe, O_CLOEXEC) == 0);
    ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
    // 64 lines of 1002 bytes are 64128 bytes, far more than the pipe of 4096 bytes holds, so the
    // transcript of the reply fills it and the runner cannot get rid of the rest.
    StandIn peer(replyOnce("HOST", [](StandIn &self) {
        for (int i = 0; i < 64; ++i)
            self.send(QByteArray(1000, 'w') + "\r\n");
    }));
    QFile::remove(m_dir.filePath(u"report.xml"_s));
    // The test keeps both ends open until the run is over and reads nothing. If the read end were
    // closed, the runner would meet a broken pipe, which is another failure with another status.
    const int writeEnd = pipe[1];
    const Run run = runRunner(
        m_dir.path(), arguments(peer.port(), {u"--junit"_s, u"report.xml"_s, u"script.txt"_s}), {},
        QProcessEnvironment::systemEnvironment(),
        [&](QProcess &process) {
            // Full: a write would wait.
            const auto full = [&] {
                // A poll that does not wait returns 0 when the write end has no room. Only then is
                // the signal sent, so that it finds the runner with output it cannot write.
                pollfd writable{pipe[1], POLLOUT, 0};
                return ::poll(&writable, 1, 0) == 0;
            };
            QTRY_VERIFY_WITH_TIMEOUT(full(), 60000);
            ::kill(pid_t(process.processId()), SIGTERM);
        },
        true, [writeEnd](QProcess &process) {
            process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
        });
    ::close(pipe[0]);
    ::close(pipe[1]);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 143);
    QCOMPARE(run.errors, QByteArray("qm271d-run: stopped by SIGTERM\n"));
    QFile report(m_dir.filePath(u"report.xml"_s));
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QByteArray xml = report.readAll();
    QVERIFY2(xml.endsWith("</testsuites>\n"), xml.constData());
    // Compared as text and not through junitparser, so this test does not depend on that package.
    QVERIFY(xml.contains("name=\"connection\" time=\"0.000000\"><error message=\"qm271d-run: stopped by SIGTERM\""));
    QCOMPARE(QDir(m_dir.path()).entryList({u"report.xml.*"_s}), QStringList());
}

// A listener on 127.0.0.1 whose backlog is full: a connect to it is never answered, as with a
// host that drops packets.
struct FullListener
{
    // The port is set only when every step has worked, so a port of 0 tells the test that the
    // listener could not be made. Binding to port 0 lets the system choose, and getsockname asks
    // which port it was. The filler's connect succeeds without an accept, since the kernel
    // completes it into the backlog.
    FullListener()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 0) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        // The one connection a backlog of 0 holds, never accepted.
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            port = ntohs(address.sin_port);
    }
    ~FullListener()
    {
        ::close(filler);
        ::close(listener);
    }
    int listener = -1;
    int filler = -1;
    quint16 port = 0;
};

// A connect that gets no answer would otherwise wait for the system's own, much longer limit. The
// message must name the address, the limit as typed and the option it comes from.
void TestRun::connectTimeout()
{
    QVERIFY(!writeScript("host-test\nexpect OK\n").isEmpty());
    FullListener gateway;
    QVERIFY(gateway.port != 0);
    QFile::remove(m_dir.filePath(u"report.xml"_s));
    const Run run = runRunner(m_dir.path(), arguments(gateway.port, {u"--connect-timeout"_s, u"300ms"_s, u"--junit"_s,
                                                                     u"report.xml"_s, u"script.txt"_s}));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    const QString message = u"qm271d-run: 127.0.0.1:%1: not connected within 300ms (--connect-timeout)"_s.arg(gateway.port);
    QCOMPARE(QString::fromUtf8(run.errors), message + u'\n');
    QVERIFY(run.out.isEmpty());
    if (!junitParserInstalled())
        QSKIP("Debian's python3-junitparser is not installed (scripts/test installs it)");
    QString error;
    // The expect was never reached and is skipped; the time-out belongs to the connection's case,
    // with the same words as on standard error.
    QCOMPARE(readReport(m_dir.filePath(u"report.xml"_s), error),
             (QStringList{u"suite script.txt: 2 tests, 0 failures, 1 errors, 1 skipped"_s, u"2: expect OK | skipped"_s,
                          u"connection | error | "_s + message}));
}

// Closes in order, connects again, and the steps go on over the new connection.
void TestRun::reconnectStep()
{
    QVERIFY(!writeScript("host-test\nexpect OK\nreconnect\nhost-test\nexpect OK\n").isEmpty());
    // Answers whenever a command arrives, over either connection. replyOnce would not do here,
    // because it stays silent after the first answer.
    StandIn peer([](StandIn &self, const QByteArray &chunk, const QByteArray &) {
        if (chunk.contains("HOST"))
            self.send("OK");
    });
    const Run run = runRunner(m_dir.path(), arguments(peer.port()));
    QVERIFY2(run.succeeded(), run.errors.constData());
    QCOMPARE(events(run.out), (QStringList{u"> HOST-TEST-START"_s, u"< OK"_s, u"* connecting again, attempt 1 of 8"_s,
                                           u"* connected"_s, u"> HOST-TEST-START"_s, u"< OK"_s}));
    QCOMPARE(peer.connections(), 2);
    QCOMPARE(peer.received(), QByteArray("HOST-TEST-STARTHOST-TEST-START"));
}

// Every attempt in the transcript, then exit 1 with the connection's case in error.
void TestRun::reconnectStepThatCannotConnect()
{
    QVERIFY(!writeScript("host-test\nreconnect\nhost-test\nexpect OK\n").isEmpty());
    // The qualified name calls QTcpServer's close, which StandIn's own close hides: it shuts the
    // listener and leaves the present connection open. The attempts that follow the reconnect step
    // are then refused.
    StandIn peer(replyOnce("HOST", [](StandIn &self) { self.QTcpServer::close(); }));
    QFile::remove(m_dir.filePath(u"report.xml"_s));
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), {u"--junit"_s, u"report.xml"_s, u"script.txt"_s}));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QStringList expected{u"> HOST-TEST-START"_s};
    // Each of the eight attempts writes two lines, the try and its failure, so with the command
    // before them the transcript has 17 lines.
    for (int attempt = 1; attempt <= 8; ++attempt) {
        expected << u"* connecting again, attempt %1 of 8"_s.arg(attempt)
                 << u"* attempt %1 failed: Asynchronous socket error %2"_s.arg(attempt).arg(ECONNREFUSED);
    }
    QCOMPARE(events(run.out), expected);
    const QString given = u"script.txt:2: no connection after 8 attempts: Asynchronous socket error %1"_s.arg(ECONNREFUSED);
    QCOMPARE(QString::fromUtf8(run.errors), given + u"\nscript.txt:2: the script ended here: the connection was lost\n"_s);
    if (!junitParserInstalled())
        QSKIP("Debian's python3-junitparser is not installed (scripts/test installs it)");
    QString error;
    QCOMPARE(readReport(m_dir.filePath(u"report.xml"_s), error),
             (QStringList{u"suite script.txt: 2 tests, 0 failures, 1 errors, 1 skipped"_s, u"4: expect OK | skipped"_s,
                          u"connection | error | "_s + given}));
}

// With --reconnect, a gateway that drops the connection (it rebooted) costs the run it dropped,
// counted, and the next run goes on over a new connection.
void TestRun::reconnectAfterLoss()
{
    QVERIFY(!writeScript("light-read 1\nexpect OK within 10s\n").isEmpty());
    // The packet number tells the runs apart, because it goes on from run to run: run 1 sends
    // READ-1 and gets OK, run 2 sends READ-2 and loses the connection, run 3 sends READ-3 over the
    // new one and gets OK.
    StandIn peer([](StandIn &self, const QByteArray &chunk, const QByteArray &) {
        if (chunk.contains("READ-2"))
            self.close();
        else
            self.send("OK");
    });
    QFile::remove(m_dir.filePath(u"report.xml"_s));
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), {u"--repeat"_s, u"3"_s, u"--reconnect"_s, u"--junit"_s,
                                                                     u"report.xml"_s, u"script.txt"_s}));
    QVERIFY(run.finished);
    // The last run passed and the connection was restored, but a lost run still makes the whole
    // end with 1.
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(events(run.out), (QStringList{u"> ZIGBEE_LIGHT-READ-1,1"_s, u"< OK"_s, u"> ZIGBEE_LIGHT-READ-2,1"_s,
                                           u"* connecting again, attempt 1 of 8"_s, u"* connected"_s,
                                           u"> ZIGBEE_LIGHT-READ-3,1"_s, u"< OK"_s}));
    const QStringList errors = QString::fromUtf8(run.errors).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(errors.size(), 2);
    QCOMPARE(errors[0], u"script.txt:2: run 2: the gateway closed the connection; connecting again for run 3"_s);
    QVERIFY2(errors[1].startsWith(u"qm271d-run: runs 3, expects met 2, timed out 0, connections lost 1; reply times"_s),
             qPrintable(errors[1]));
    QCOMPARE(peer.connections(), 2);
    if (!junitParserInstalled())
        QSKIP("Debian's python3-junitparser is not installed (scripts/test installs it)");
    QString error;
    // Five cases: three expects, one for the loss in run 2, and the connection. The connection's
    // own case passes, since it was open again at the end; the loss is reported under the run it
    // hit.
    QCOMPARE(readReport(m_dir.filePath(u"report.xml"_s), error),
             (QStringList{u"suite script.txt: 5 tests, 0 failures, 2 errors, 0 skipped"_s, u"run 1, 2: expect OK | passed"_s,
                          u"run 2, 2: expect OK | error | qm271d-run: the gateway closed the connection"_s,
                          u"run 2, connection lost | error | "_s + errors[0], u"run 3, 2: expect OK | passed"_s,
                          u"connection | passed"_s}));
}

void TestRun::connectTimeoutText_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << u"0s"_s;
    QTest::newRow("no unit") << u"300"_s;
    QTest::newRow("negative") << u"-1s"_s;
    // One second more than the 86400 of a day, the smallest whole number of seconds that is too
    // long.
    QTest::newRow("beyond a day") << u"86401s"_s;
    QTest::newRow("a word") << u"soon"_s;
}

void TestRun::connectTimeoutText()
{
    QFETCH(QString, text);
    QVERIFY(!writeScript("host-test\n").isEmpty());
    StandIn peer;
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), {u"--connect-timeout"_s, text, u"script.txt"_s}));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.errors.startsWith("qm271d-run: --connect-timeout takes a duration above 0 and at most a day, as in "
                                   "500ms or 3s, not '"
                                   + text.toUtf8() + "'\n"),
             run.errors.constData());
    // A wrong option is found before anything connects, as for the other command line errors.
    QVERIFY(pollRoundTrip());
    QCOMPARE(peer.connections(), 0);
}

// "min 0.120, median ..., max 0.300": the five figures, in order, each with three decimals.
bool replyTimesInOrder(const QString &figures)
{
    static const QRegularExpression pattern(
        uR"(^min (\d+\.\d{3}), median (\d+\.\d{3}), p90 (\d+\.\d{3}), p99 (\d+\.\d{3}), max (\d+\.\d{3})$)"_s);
    const QRegularExpressionMatch match = pattern.match(figures);
    if (!match.hasMatch())
        return false;
    // Compares each of the first four figures with the next, so equal neighbours pass, as they
    // must when only one reply was timed. With a median of 0.300 and a p90 of 0.250 it stops at
    // the second comparison.
    for (int i = 1; i < 5; ++i) {
        if (match.captured(i).toDouble() > match.captured(i + 1).toDouble())
            return false;
    }
    return true;
}

void TestRun::repeatedRuns_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("errors"); // all of standard error; REPLY for the reply times
    QTest::addColumn<QStringList>("report");

    // The gateway leaves the second press unanswered.
    const QByteArray one("ZIGBEE_LIGHT-SEND-1,1,1,1"), two("ZIGBEE_LIGHT-SEND-2,1,1,1"), three("ZIGBEE_LIGHT-SEND-3,1,1,1");
    // The unanswered press is number 2, so the message names run 2. It stands both on standard
    // error and in the report's failure.
    const QString timedOut = u"script.txt:2: run 2: expected \"OK\" within 300ms; received since the previous expect: nothing"_s;
    // The third press is missing from the wire, as the run stops after the second. Its expect
    // still has a case, marked skipped, so the report always shows as many cases as were asked
    // for.
    QTest::newRow("stops at the first failure")
        << QStringList{u"--repeat"_s, u"3"_s} << 3 << one + two
        << timedOut + u"\nqm271d-run: runs 2, expects met 1, timed out 1; reply times in ms: REPLY\n"_s
        << QStringList{u"suite script.txt: 4 tests, 1 failures, 0 errors, 1 skipped"_s, u"run 1, 2: expect OK | passed"_s,
                       u"run 2, 2: expect OK | failure | "_s + timedOut, u"run 3, 2: expect OK | skipped"_s,
                       u"connection | passed"_s};
    // All three presses go out and the third is met, yet the status remains 3 because of the one
    // that timed out.
    QTest::newRow("keeps going") << QStringList{u"--repeat"_s, u"3"_s, u"--keep-going"_s} << 3 << one + two + three
                                 << timedOut + u"\nqm271d-run: runs 3, expects met 2, timed out 1; reply times in ms: REPLY\n"_s
                                 << QStringList{u"suite script.txt: 4 tests, 1 failures, 0 errors, 0 skipped"_s,
                                                u"run 1, 2: expect OK | passed"_s, u"run 2, 2: expect OK | failure | "_s + timedOut,
                                                u"run 3, 2: expect OK | passed"_s, u"connection | passed"_s};
}

void TestRun::repeatedRuns()
{
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QByteArray, wire);
    QFETCH(QString, errors);
    QFETCH(QStringList, report);
    const bool parser = junitParserInstalled();
    QVERIFY(!writeScript("light-row1-on 1\nexpect OK within 300ms\n").isEmpty());
    QFile::remove(m_dir.filePath(u"report.xml"_s));
    StandIn peer([](StandIn &self, const QByteArray &chunk, const QByteArray &) {
        // Leaves exactly the second press without an answer: the row's wire text shows its number
        // between SEND- and the comma.
        if (!chunk.contains("SEND-2,"))
            self.send("OK");
    });
    const Run run = runRunner(m_dir.path(),
                              arguments(peer.port(), options + QStringList{u"--junit"_s, u"report.xml"_s, u"script.txt"_s}));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, status);
    QTRY_VERIFY(peer.endSeen());
    // The packet numbers run on across the runs.
    QCOMPARE(peer.received(), wire);
    QString text = QString::fromUtf8(run.errors);
    // "in ms: " has seven characters, so the sum is the index of the first figure. When the text
    // is not found, indexOf gives -1 and the sum is 6, which the check below refuses before it
    // slices anything.
    const qsizetype figures = text.indexOf(u"in ms: "_s) + 7;
    QVERIFY2(figures >= 7 && replyTimesInOrder(text.sliced(figures).chopped(1)), qPrintable(text));
    // The measured times differ from run to run, so they are checked for form and order above and
    // replaced by the word REPLY here; the rest of standard error is compared exactly.
    QCOMPARE(text.first(figures) + u"REPLY\n"_s, errors);
    if (!parser)
        QSKIP("Debian's python3-junitparser is not installed (scripts/test installs it)");
    QString error;
    QCOMPARE(readReport(m_dir.filePath(u"report.xml"_s), error), report);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestRun::expectLimits_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    // Each case as "NAME | OUTCOME", and the least time it may take; each ends well before 10 s.
    QTest::addColumn<QStringList>("cases");
    // One entry for each entry of cases, in the same order; the connection's case, which the test
    // adds itself, has none.
    QTest::addColumn<QList<double>>("leastSeconds");

    // The gateway answers HOST at once and LATE 800 ms after the first command.
    QTest::newRow("a shorter limit after a longer one")
        << QByteArray("host-test\nexpect OK within 20s\nexpect NEVER within 300ms\n") << QStringList() << 3
        << QStringList{u"2: expect OK | passed"_s, u"3: expect NEVER | failure"_s} << QList<double>{0, 0.3};
    // LATE arrives after 800 ms, in the middle of this wait. It is not the text waited for, and
    // must neither end the expect nor shorten its 1.5 s.
    QTest::newRow("a longer limit after a shorter one")
        << QByteArray("host-test\nexpect OK within 300ms\nexpect NEVER within 1500ms\n") << QStringList() << 3
        << QStringList{u"2: expect OK | passed"_s, u"3: expect NEVER | failure"_s} << QList<double>{0, 1.5};
    // LATE comes long after the 300 ms of the first expect have passed. A limit left running from
    // that expect, although it was met, would end the second one too early.
    QTest::newRow("met after an earlier expect's limit")
        << QByteArray("host-test\nexpect OK within 300ms\nexpect LATE within 5s\n") << QStringList() << 0
        << QStringList{u"2: expect OK | passed"_s, u"3: expect LATE | passed"_s} << QList<double>{0, 0.8};
    // The two time-outs take 300 and 150 ms, 450 ms together, so the third expect begins before
    // LATE is sent and is met by it. Its own waiting time is what remains of the 800 ms, and the
    // row asks for no least value there.
    QTest::newRow("each timed out on its own limit")
        << QByteArray("host-test\nexpect NEVER within 300ms\nexpect NOR within 150ms\nexpect LATE within 5s\n")
        << QStringList{u"--keep-going"_s} << 3
        << QStringList{u"2: expect NEVER | failure"_s, u"3: expect NOR | failure"_s, u"4: expect LATE | passed"_s}
        << QList<double>{0.3, 0.15, 0};
}

void TestRun::expectLimits()
{
    QFETCH(QByteArray, script);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QStringList, cases);
    QFETCH(QList<double>, leastSeconds);
    QVERIFY(!writeScript(script).isEmpty());
    QFile::remove(m_dir.filePath(u"report.xml"_s));
    StandIn peer(replyOnce("HOST", [](StandIn &self) {
        self.send("OK");
        QTimer::singleShot(800, &self, [&self] { self.send("LATE"); });
    }));
    const Run run = runRunner(m_dir.path(),
                              arguments(peer.port(), options + QStringList{u"--junit"_s, u"report.xml"_s, u"script.txt"_s}));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, status);
    // Read with Qt's own XML reader, since the times are needed and junitparser may not be
    // installed.
    const QList<std::pair<QString, double>> report = reportCaseTimes(m_dir.filePath(u"report.xml"_s));
    QStringList names;
    for (const auto &[name, seconds] : report)
        names << name;
    // This must come before the loop: it makes sure that the report has an entry for each index
    // used there.
    QCOMPARE(names, cases + QStringList{u"connection | passed"_s});
    for (qsizetype i = 0; i < cases.size(); ++i) {
        // Never before its limit, and not on another expect's.
        QVERIFY2(report[i].second >= leastSeconds[i] && report[i].second < 10, qPrintable(cases[i]));
    }
}

void TestRun::quietAndStats()
{
    QVERIFY(!writeScript("host-test\nexpect OK\nhost-test\nexpect OK\n").isEmpty());
    StandIn peer([](StandIn &self, const QByteArray &, const QByteArray &) { self.send("OK"); });
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), {u"--quiet"_s, u"--stats"_s, u"script.txt"_s}));
    QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
    QCOMPARE(run.out, QByteArray());
    const QString text = QString::fromUtf8(run.errors);
    const QString start = u"qm271d-run: runs 1, expects met 2, timed out 0; reply times in ms: "_s;
    // Standard error holds this one line and nothing else. The transcript is silenced by --quiet,
    // but the figures asked for with --stats are still written, and not to standard output.
    QVERIFY2(text.startsWith(start) && text.endsWith(u'\n') && replyTimesInOrder(text.sliced(start.size()).chopped(1)),
             qPrintable(text));
}

void TestRun::eventsOfARun_data()
{
    QTest::addColumn<QString>("destination"); // the option's value
    QTest::newRow("to a file") << u"events.jsonl"_s;
    QTest::newRow("to standard output") << u"-"_s;
}

void TestRun::eventsOfARun()
{
    QFETCH(QString, destination);
    QVERIFY(!writeScript(R"(host-test
expect OK within 5s
send a\\\"\x01\xff
expect NEVER within 100ms
)").isEmpty());
    // Bytes that are no UTF-8, every kind of control character, a quote and a backslash.
    const QByteArray reply("OK\r\n\xff\xc3(\"\\\x00\x1b\x7f\xc2\x85", 14);
    // The reply is 14 bytes. After OK, CR and LF, the byte FF and the C3 without its second byte
    // each decode to U+FFFD. C2 85 is a whole character, the control U+0085, shown as ‹85›. The
    // bracket, the quote and the backslash stay as they are, and the hex field keeps the original
    // bytes.
    StandIn peer(replyOnce("HOST", [&](StandIn &self) { self.send(reply); }));
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), {u"--keep-going"_s, u"--events"_s, destination, u"script.txt"_s}));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);

    // When the events take standard output, the transcript moves to standard error, where the
    // diagnostics go as well. That is why only its first three lines are compared below.
    QByteArray written = run.out;
    QByteArray transcript = run.errors;
    if (destination != u"-") {
        QFile file(m_dir.filePath(destination));
        QVERIFY(file.open(QIODevice::ReadOnly));
        written = file.readAll();
        transcript = run.out;
    }
    // The transcript as without events, wherever it went.
    QCOMPARE(events(transcript).mid(0, 3),
             (QStringList{u"> HOST-TEST-START"_s, u"< OK␍␊\uFFFD\uFFFD(\"\\␀␛␡‹85›"_s, u"> a\\\"␁\uFFFD"_s}));
    QVERIFY(written.endsWith('\n'));
    const QList<QJsonObject> all = eventLines(written);
    // What followed the match counts for the next expect.
    const QString timedOut = u"script.txt:4: expected \"NEVER\" within 100ms; received since the previous expect: "
                             "\"␍␊\uFFFD\uFFFD(\"\\␀␛␡‹85›\""_s;
    QCOMPARE(brief(all, {u"host"_s, u"script"_s, u"text"_s, u"hex"_s, u"result"_s, u"within_ms"_s, u"message"_s,
                         u"reason"_s, u"status"_s, u"runs"_s, u"met"_s, u"timed_out"_s}),
             (QStringList{
                 u"start host=127.0.0.1 script=script.txt"_s,
                 u"connect"_s,
                 u"send:1 text=HOST-TEST-START hex=484f53542d544553542d5354415254"_s,
                 u"receive text=OK␍␊\uFFFD\uFFFD(\"\\␀␛␡‹85› hex="_s + QString::fromLatin1(reply.toHex()),
                 u"expect:2 text=OK result=met"_s,
                 u"send:3 text=a\\\"␁\uFFFD hex=615c2201ff"_s,
                 u"expect:4 text=NEVER result=timeout within_ms=100 message="_s + timedOut,
                 u"disconnect reason=the run closed the connection"_s,
                 u"end status=3 runs=1 met=1 timed_out=1"_s,
             }));
    QCOMPARE(all[0][u"port"].toInt(), peer.port());
    // Index 4 is the expect that was met. A missing field would read as -1 and fail.
    QVERIFY(all[4][u"reply_ms"].toDouble(-1) >= 0);
    const QJsonObject replyMs = all.last()[u"reply_ms"].toObject();
    QCOMPARE(replyMs.keys(), (QStringList{u"max"_s, u"median"_s, u"min"_s, u"p90"_s, u"p99"_s}));
    // Just one expect was met, so the smallest reply time of the run is that expect's own. The one
    // that timed out adds no reply time.
    QCOMPARE(replyMs[u"min"].toDouble(), all[4][u"reply_ms"].toDouble());
}

void TestRun::eventsThatCannotBeOpened()
{
    QVERIFY(!writeScript("host-test\n").isEmpty());
    StandIn peer;
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), {u"--events"_s, u"no-folder/events.jsonl"_s, u"script.txt"_s}));
    QVERIFY(run.finished);
    // Status 4, as for other output that fails, and not the 2 that a report's impossible place
    // gives. It is found before the runner connects.
    QCOMPARE(run.exitCode, 4);
    QCOMPARE(run.errors, QByteArray("qm271d-run: no-folder/events.jsonl: No such file or directory\n"));
    QVERIFY(pollRoundTrip());
    QCOMPARE(peer.connections(), 0);
}

void TestRun::followTakesInput_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QStringList>("events");

    const QStringList start{u"start"_s, u"connect"_s};
    const QString host = u"send:1 text=HOST-TEST-START"_s;
    const QString closed = u"disconnect reason=the run closed the connection"_s;
    const QString timedOut = u"expect:2 text=NEVER result=timeout message=<stdin>:2: expected \"NEVER\" within 50ms; "
                             "received since the previous expect: nothing"_s;
    // The %1 is filled in with the line number by each row that uses it.
    const QString unknown = u" message=<stdin>:%1: unknown step \"bogus\": a line is send, wait, expect, reconnect or a command "
                            "(qm271d-run --help lists them)"_s;
    // Input that is followed is checked line by line as it comes, so the first command is already
    // sent when the wrong line is met. A script read as a whole would be refused before
    // connecting, as scriptErrorConnectsNowhere shows. The status is 2 in both cases.
    QTest::newRow("a line that is no step ends the run there")
        << QByteArray("host-test\nbogus\nhost-test\n") << QStringList() << 2 << QByteArray("HOST-TEST-START")
        << start + QStringList{host, u"error:2"_s + unknown.arg(2), closed, u"end status=2"_s};
    QTest::newRow("comments and blank lines are counted")
        << QByteArray("# first\n\n  \nbogus") << QStringList() << 2 << QByteArray()
        << start + QStringList{u"error:4"_s + unknown.arg(4), closed, u"end status=2"_s};
    // The end of the input ends the last line too; otherwise host-test would be lost. The CR
    // before the first line break is dropped.
    QTest::newRow("the last line needs no line break")
        << QByteArray("wait 1ms\r\nhost-test") << QStringList() << 0 << QByteArray("HOST-TEST-START")
        << start + QStringList{u"send:2 text=HOST-TEST-START"_s, closed, u"end status=0"_s};
    // Nothing to do is a success here, unlike an empty script without --follow, which is refused
    // with status 2.
    QTest::newRow("no input at all") << QByteArray() << QStringList() << 0 << QByteArray()
                                     << start + QStringList{closed, u"end status=0"_s};
    QTest::newRow("an expect that times out ends it, as in a script")
        << QByteArray("host-test\nexpect NEVER within 50ms\nhost-test\n") << QStringList() << 3
        << QByteArray("HOST-TEST-START")
        << start + QStringList{host, timedOut, closed, u"end status=3"_s};
    // The step after the time-out runs and is sent, but the status still tells of the expect that
    // failed.
    QTest::newRow("with --keep-going the next lines run")
        << QByteArray("host-test\nexpect NEVER within 50ms\nhost-test\n") << QStringList{u"--keep-going"_s} << 3
        << QByteArray("HOST-TEST-STARTHOST-TEST-START")
        << start + QStringList{host, timedOut, u"send:3 text=HOST-TEST-START"_s, closed, u"end status=3"_s};
}

void TestRun::followTakesInput()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QByteArray, sent);
    QFETCH(QStringList, events);
    StandIn peer;
    // Of the last two dashes the first is the value of --events, standard output, and the second
    // is the script, standard input.
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), options + QStringList{u"--follow"_s, u"--quiet"_s, u"--events"_s, u"-"_s, u"-"_s}),
                              input);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, status);
    QCOMPARE(brief(eventLines(run.out), {u"text"_s, u"result"_s, u"message"_s, u"reason"_s, u"status"_s}), events);
    QTRY_VERIFY(peer.endSeen());
    QCOMPARE(peer.received(), sent);
}

void TestRun::followRunsEachStepAsItComes()
{
    // A harness that writes a step only once it has read the last one's outcome: each line
    // runs while standard input stays open, and the numbers run on from step to step.
    StandIn peer([](StandIn &self, const QByteArray &chunk, const QByteArray &) {
        // Cuts the packet number out of the command to make the answer: from
        // "ZIGBEE_LIGHT-READ-2,56354" the part before the comma ends in 2, and the answer is LIGHT
        // 2. Each expect can thus be met only by the answer to its own command.
        if (chunk.startsWith("ZIGBEE_LIGHT-READ"))
            self.send("LIGHT " + chunk.split(',').first().split('-').last());
    });
    QByteArray written;
    QList<QJsonObject> seen;
    // Collects the output so far and parses it anew at each look, until the last complete event is
    // of the wanted kind or 60 s have passed. The bytes are kept in written, because what is read
    // from the process here cannot be read a second time.
    auto awaitEvent = [&](QProcess &process, const QString &kind) {
        return QTest::qWaitFor([&] {
            written += process.readAllStandardOutput();
            seen = eventLines(written);
            return !seen.isEmpty() && seen.last()[u"event"].toString() == kind;
        }, 60000);
    };
    // Built by hand and not through runRunner, which hands over a fixed input. Here the lines are
    // written one at a time by the during function.
    childprocess::Start start; // standard input stays open
    start.workingDirectory = m_dir.path();
    start.during = [&](QProcess &process) {
                                  QVERIFY(awaitEvent(process, u"connect"_s));
                                  for (const char *number : {"1", "2", "3"}) {
                                      process.write("light-read 56354\n");
                                      // Waiting for the send event before writing the expect shows
                                      // that the step ran by itself, while the input was still
                                      // open and no further line had come.
                                      QVERIFY(awaitEvent(process, u"send"_s));
                                      process.write(QByteArray("expect \"LIGHT ") + number + "\" within 10s\n");
                                      QVERIFY(awaitEvent(process, u"expect"_s));
                                      QCOMPARE(seen.last()[u"result"].toString(), u"met"_s);
                                  }
                                  QCOMPARE(peer.received(), QByteArray("ZIGBEE_LIGHT-READ-1,56354ZIGBEE_LIGHT-READ-2,56354"
                                                                       "ZIGBEE_LIGHT-READ-3,56354"));
                                  // Closing the input is how a harness says it is done; the runner
                                  // then ends in order with status 0.
                                  process.closeWriteChannel();
                              };
    const Run run = childprocess::runProgram(QStringLiteral(RUNNER_EXECUTABLE),
                                             arguments(peer.port(), {u"--follow"_s, u"--events"_s, u"-"_s, u"-"_s}), start);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // Adds what the process wrote after the last look in awaitEvent, so that the list below covers
    // the whole run.
    written += run.out;
    const QList<QJsonObject> all = eventLines(written);
    QCOMPARE(brief(all, {u"text"_s}).mid(2, 3),
             (QStringList{u"send:1 text=ZIGBEE_LIGHT-READ-1,56354"_s, u"receive text=LIGHT 1"_s, u"expect:2 text=LIGHT 1"_s}));
    QCOMPARE(all.last()[u"status"].toInt(), 0);
    QCOMPARE(all.last()[u"met"].toInt(), 3);
    // The transcript went to standard error.
    QCOMPARE(events(run.errors).first(), u"> ZIGBEE_LIGHT-READ-1,56354"_s);
}

void TestRun::eventsOfABurstBeforeASilence()
{
    // Events that a burst gathered go out while the gateway keeps silent, not when the expect
    // that waits on it ends.
    QVERIFY(!writeScript("send A\nexpect X within 100s\nsend B\nsend C\nexpect NEVER within 100s\n").isEmpty());
    StandIn peer(replyOnce("A", [](StandIn &self) { self.send("X"); }));
    QByteArray written;
    childprocess::Start start;
    start.workingDirectory = m_dir.path();
    start.during = [&](QProcess &process) {
        // Woken by each read rather than polling, so that the stand-in answers at once and the
        // events after its answer come within the gap between writes.
        QEventLoop loop;
        // The bytes are gathered here, so run.out later holds only the part written after the loop
        // ended. The loop is left as soon as the event for the last command is seen.
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, [&] {
            written += process.readAllStandardOutput();
            if (written.contains("\"text\":\"C\""))
                loop.quit();
        });
        // Shorter than the 100 s of the expect that the runner is waiting in. If the events were
        // held back until that expect ended, this would end the loop first, and the check after it
        // would fail.
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        QVERIFY(written.contains("\"text\":\"C\""));
        ::kill(pid_t(process.processId()), SIGTERM);
    };
    const Run run = childprocess::runProgram(QStringLiteral(RUNNER_EXECUTABLE),
                                             arguments(peer.port(), {u"--quiet"_s, u"--events"_s, u"-"_s, u"script.txt"_s}), start);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 128 + SIGTERM);
    written += run.out;
    const QList<QJsonObject> all = eventLines(written);
    // Skips the start event and takes six: the connection, the first command with its answer and
    // met expect, and the two sends of the burst before the silence.
    QCOMPARE(brief(all, {u"text"_s, u"result"_s}).mid(1, 6),
             (QStringList{u"connect"_s, u"send:1 text=A"_s, u"receive text=X"_s, u"expect:2 text=X result=met"_s,
                          u"send:3 text=B"_s, u"send:4 text=C"_s}));
    // A run stopped by a signal still closes its list of events with an end.
    QCOMPARE(all.last()[u"event"].toString(), u"end"_s);
}

void TestRun::eventsNobodyReads()
{
    // A harness that stops reading: its pipe fills with the events of a flood, and the run
    // ends with 4, as for any output that fails, in order, rather than waiting for ever.
    QVERIFY(!writeScript("host-test\nexpect END within 1s\n").isEmpty());
    // 1 MiB is far more than a pipe holds by default on Linux, and a receive event carries the
    // text and the hex of what came, so the events alone are enough to fill it.
    StandIn peer(replyOnce("HOST", [](StandIn &self) { self.send(QByteArray(1 << 20, 'x')); }));
    int pipeEnds[2] = {-1, -1};
    QVERIFY(::pipe2(pipeEnds, O_CLOEXEC) == 0);
    // A copy for the modifier, which puts the pipe's write end in the place of the runner's
    // standard output. The read end stays open in the test, unread, until the run is over, so the
    // runner meets a full pipe and not a broken one.
    const int writeEnd = pipeEnds[1];
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), {u"--quiet"_s, u"--events"_s, u"-"_s, u"script.txt"_s}),
                              {}, QProcessEnvironment::systemEnvironment(), {}, true, [writeEnd](QProcess &process) {
                                  process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
                              });
    for (const int fd : pipeEnds)
        ::close(fd);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 4);
    QCOMPARE(run.errors, QByteArray("qm271d-run: standard output: nothing read the events for 2s, the longest "
                                    "expect's limit\n"));
    QTRY_VERIFY(peer.endSeen());
}

void TestRun::eventsNobodyReadsThenASignal()
{
    // A signal while the events wait for a reader that stopped: the run ends by the signal, in
    // order, without waiting out the limit, and the events given up are no failure of their own.
    QVERIFY(!writeScript("host-test\nexpect END within 100s\n").isEmpty());
    StandIn peer(replyOnce("HOST", [](StandIn &self) { self.send(QByteArray(1 << 20, 'x')); }));
    int pipeEnds[2] = {-1, -1};
    QVERIFY(::pipe2(pipeEnds, O_CLOEXEC) == 0);
    const int writeEnd = pipeEnds[1];
    const Run run = runRunner(
        m_dir.path(), arguments(peer.port(), {u"--quiet"_s, u"--events"_s, u"-"_s, u"script.txt"_s}), {},
        QProcessEnvironment::systemEnvironment(),
        [&](QProcess &process) {
            QTRY_VERIFY_WITH_TIMEOUT(peer.received() == "HOST-TEST-START", 60000);
            ::kill(pid_t(process.processId()), SIGTERM);
        },
        true, [writeEnd](QProcess &process) { process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); }); });
    for (const int fd : pipeEnds)
        ::close(fd);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 143);
    // One line only. There is no complaint about events that nobody read, because the signal was
    // the reason for the end, and the status is 128 plus 15.
    QCOMPARE(run.errors, QByteArray("qm271d-run: stopped by SIGTERM\n"));
    QTRY_VERIFY(peer.endSeen());
}

void TestRun::standardErrorNobodyReads_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QStringList>("options");
    // The size decides what fills the pipe: 1 MiB for one long transcript, 2000 bytes where many
    // diagnostics must add up.
    QTest::addColumn<int>("replyBytes"); // to each command
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    // The transcript of a flood fills it.
    QTest::newRow("transcript") << QByteArray("host-test\nexpect END within 1s\n") << QStringList{} << (1 << 20) << 4
                                << u"qm271d-run: standard error: nothing read the transcript for 2s, the longest "
                                   "expect's limit"_s;
    // With --quiet, the expects' time-outs fill it, each quoting what came; the first status
    // decided stays.
    QTest::newRow("diagnostics") << QByteArray("host-test\nexpect NEVER within 100ms\n")
                                 << QStringList{u"--quiet"_s, u"--keep-going"_s, u"--repeat"_s, u"1000"_s} << 2000 << 3
                                 << u"qm271d-run: standard error: nothing read the diagnostics for 2s, the longest "
                                    "expect's limit"_s;
}

void TestRun::standardErrorNobodyReads()
{
    // A harness that reads the events on standard output and has stopped reading standard
    // error: the run ends as when it stops reading the events, in order, and the events say why.
    QFETCH(QByteArray, script);
    QFETCH(QStringList, options);
    QFETCH(int, replyBytes);
    QFETCH(int, status);
    QFETCH(QString, error);
    QVERIFY(!writeScript(script).isEmpty());
    // Tests the end of everything received, so there is one answer each time a command is
    // complete, even when it comes in two reads. This goes on for as many runs as --repeat allows.
    StandIn peer([replyBytes](StandIn &self, const QByteArray &, const QByteArray &all) {
        if (all.endsWith("HOST-TEST-START"))
            self.send(QByteArray(replyBytes, 'x'));
    });
    int pipeEnds[2] = {-1, -1};
    QVERIFY(::pipe2(pipeEnds, O_CLOEXEC) == 0);
    // The smallest pipe: a few time-outs fill it.
    ::fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
    const int writeEnd = pipeEnds[1];
    // With the events on standard output the transcript and the diagnostics go to standard error,
    // which the modifier ties to the pipe that nobody reads.
    const Run run = runRunner(m_dir.path(), arguments(peer.port(), options + QStringList{u"--events"_s, u"-"_s, u"script.txt"_s}),
                              {}, QProcessEnvironment::systemEnvironment(), {}, true, [writeEnd](QProcess &process) {
                                  process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
                              });
    for (const int fd : pipeEnds)
        ::close(fd);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, status);
    const QList<QJsonObject> events = eventLines(run.out);
    QVERIFY(!events.isEmpty());
    QStringList errors;
    // Time-outs are events of the kind expect and are not gathered here, so the list must hold one
    // message alone: the one that says standard error was not read. It can reach the harness only
    // this way, since standard error itself is stuck.
    for (const QJsonObject &event : events) {
        if (event[u"event"] == u"error"_s)
            errors << event[u"message"].toString();
    }
    QCOMPARE(errors, QStringList{error});
    QCOMPARE(events.last()[u"event"].toString(), u"end"_s);
    // The end event and the process's exit code must agree, also when the output failure came
    // after a status had been decided.
    QCOMPARE(events.last()[u"status"].toInt(), status);
    // It ended there: the repeats after it never ran.
    QVERIFY(events.last()[u"runs"].toInt() < 1000);
    QTRY_VERIFY(peer.endSeen());
}

QTEST_GUILESS_MAIN(TestRun)
#include "tst_run.moc"
