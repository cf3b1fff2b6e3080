#include "ChildProcess.h"
#include "LoopbackPeer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// qm271d-sim started on a free port of 127.0.0.1 with the rules given, its output gathered as
// the event loop runs.
class Sim
{
public:
    explicit Sim(const QString &folder) : m_folder(folder) {}
    // A failed check returns from the test at once, before stop() is reached, so the child has to
    // be ended here. Waiting after the kill lets QProcess collect it.
    ~Sim()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // Starts it; true once it says it listens.
    bool start(const QByteArray &rules, QStringList options = {})
    {
        // The name is the same for each Sim in the folder, so a later start truncates what an
        // earlier one left.
        QFile file(QDir(m_folder).filePath(u"sim.rules"_s));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(rules) != rules.size())
            return false;
        // Closing writes out what QFile still buffers, so the child finds the whole text.
        file.close();
        // Both connections are made before the child starts, so no early output is missed. They
        // fire only while the event loop runs.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { m_out += m_process.readAllStandardOutput(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError, [this] { m_errors += m_process.readAllStandardError(); });
        m_process.setWorkingDirectory(m_folder);
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        // The options go before the file name.
        m_process.start(QStringLiteral(SIM_EXECUTABLE), QStringList{u"--port"_s, u"0"_s} + options + QStringList{file.fileName()});
        // The newline is part of the pattern so that a port is not read half arrived: without it,
        // "...:41" could match before the rest of 41234 came.
        const QRegularExpression listening(uR"(qm271d-sim: listening on 127\.0\.0\.1:(\d+)\n)"_s);
        // A child that ends, for instance over a bad rule, stops the wait too, so the test fails
        // at once and not after 20 s.
        if (!QTest::qWaitFor([&] { return listening.match(QString::fromUtf8(m_errors)).hasMatch() || m_process.state() == QProcess::NotRunning; }, 20000))
            return false;
        // Matched once more because the wait may have stopped for the child's end and not for the
        // line. In that case the port stays 0 and start() returns false.
        const QRegularExpressionMatch found = listening.match(QString::fromUtf8(m_errors));
        m_port = found.hasMatch() ? quint16(found.captured(1).toUInt()) : 0;
        return m_port != 0;
    }

    // Ends it with the signal; its exit status, or -1 if it did not end by itself.
    int stop(int signalNumber = SIGTERM)
    {
        ::kill(pid_t(m_process.processId()), signalNumber);
        return finished();
    }
    // Sends no signal, so it also serves tests in which the child must end by itself. -1 stands
    // both for a child still running after 20 s and for one that crashed or was killed by a
    // signal.
    int finished()
    {
        if (!QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, 20000))
            return -1;
        // Takes whatever QProcess still holds, so that out() and errors() are complete once the
        // child has ended.
        m_out += m_process.readAllStandardOutput();
        m_errors += m_process.readAllStandardError();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    quint16 port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }
    // The transcript's lines without their times.
    QStringList events() const
    {
        // The time, as in 10:00:00.000, is 12 characters and a blank follows, so mid(13) turns
        // "10:00:00.000 #1 > A" into "#1 > A". While the child runs, the last line may be only
        // partly there, so tests poll for the whole line they want.
        QStringList lines;
        for (const QString &line : QString::fromUtf8(m_out).split(u'\n', Qt::SkipEmptyParts))
            lines << line.mid(13);
        return lines;
    }
    const QByteArray &errors() const { return m_errors; }
    const QByteArray &out() const { return m_out; }

private:
    QString m_folder;
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_errors;
    quint16 m_port = 0;
};

// A client of its own on 127.0.0.1 with what it has read so far.
struct Client
{
    explicit Client(quint16 port)
    {
        // Connected before connectToHost, so that a greeting is counted from its first byte. reads
        // counts arrivals and not bytes, which is how a test sees whether pieces came apart.
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            received += socket.readAll();
            ++reads;
        });
        // Returns before the connection is made. Tests may still write at once, because QTcpSocket
        // keeps the bytes until it is connected.
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    // Takes everything received since connecting, not just the newest answer: after "1", a second
    // answer 2 is awaited as "12". The wait ends once enough bytes are there, and only then are
    // they compared, so wrong bytes of the same length fail without using up the time.
    bool waitFor(const QByteArray &bytes, int ms = 10000)
    {
        return QTest::qWaitFor([&] { return received.size() >= bytes.size(); }, ms) && received == bytes;
    }
    QTcpSocket socket;
    QByteArray received;
    int reads = 0;
};

// A plain socket, for what QTcpSocket does not tell apart: an orderly close from a reset.
class RawClient
{
public:
    // Connects before it returns, unlike Client, so the order in which RawClients are made is the
    // order in which they connect.
    explicit RawClient(quint16 port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Has to come before connect, since TCP settles the window scale in the handshake. A small
        // buffer makes unread data back up on the sender's side soon.
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    // On Linux, closing a socket with received bytes still unread sends a reset, so a RawClient
    // that goes without calling end() may leave abruptly.
    ~RawClient() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; otherwise SIGPIPE would end the whole test program.
    bool send(QByteArrayView bytes)
    {
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
    // Closes one direction only: the peer sees the end of the input, while answers can still be
    // read with end().
    void closeWriting() { ::shutdown(m_fd, SHUT_WR); }
    // Reads until the end: "closed" for an orderly close, "reset" for a reset, "open" if neither
    // came in time. What came before goes to received.
    QString end(int ms = 10000)
    {
        QElapsedTimer clock;
        clock.start();
        // poll is given what is left of ms and not ms anew, so a peer that keeps sending does not
        // renew the time.
        while (clock.elapsed() < ms) {
            pollfd one{m_fd, POLLIN, 0};
            if (::poll(&one, 1, int(ms - clock.elapsed())) <= 0)
                break;
            char chunk[65536];
            // A result of 0 comes only after all bytes sent before the close have been read, so
            // received is complete when "closed" is returned.
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n == 0)
                return u"closed"_s;
            if (n < 0)
                return errno == ECONNRESET ? u"reset"_s : u"error"_s;
            received.append(chunk, n);
        }
        return u"open"_s;
    }
    // Filled by end() alone and added to over several calls, so tests look at it after calling
    // end().
    QByteArray received;

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Counts the entries Linux keeps for a process under /proc. QDir::System is needed because the
// links to sockets and pipes point at no real path, and QDir lists such broken links only with it.
// The result is 0 if the folder cannot be read.
int openDescriptors(qint64 pid)
{
    return int(QDir(u"/proc/%1/fd"_s.arg(pid)).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

using Exchange = QList<std::pair<QByteArray, QByteArray>>; // what the client sends, what it then has

} // namespace

// Lets the type be a column for addColumn and QFETCH. The macro specialises a Qt template, so it
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Exchange)

class TestSim : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answers_data();
    void answers();
    void replyInPiecesArrivesInPieces();
    void delayIsKept();
    void closeAndReset_data();
    void closeAndReset();
    void clientThatClosesItsSideStillGetsItsAnswers();
    void clientsDoNotWaitForEachOther();
    void transcriptTagsEachClient();
    void abusiveClientsAreDropped_data();
    void abusiveClientsAreDropped();
    void noDescriptorLeftBehind();
    void signalClosesEveryClientInOrder_data();
    void signalClosesEveryClientInOrder();
    void startErrors_data();
    void startErrors();
    void cannotListen();
    void outputFailure();
    void outputNobodyReadsHoldsNothingUp();
    void recordedSessionReplays();
    void runnerAgainstTheExample();

private:
    // The folder and all files in it are removed when the test object is destroyed.
    QTemporaryDir m_dir;
};

// Qt Test calls this slot before all others and runs none of them if it fails, so the tests can
// rely on the folder.
void TestSim::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Each pair is what the client sends and then everything it has received since connecting, so
// later pairs repeat the earlier answers. An empty first half means waiting without sending.
void TestSim::answers_data()
{
    QTest::addColumn<QByteArray>("rules");
    QTest::addColumn<Exchange>("exchange");

    QTest::newRow("greeting, then an exact text")
        << QByteArray("on connect reply HI\non HOST-TEST-START reply \"OK\\r\\n\"")
        << Exchange{{"", "HI"}, {"HOST-TEST-START", "HIOK\r\n"}};
    // A fits after the first byte, but AB fits the whole text, so the answer must be 2 and not 1
    // with a B left over.
    QTest::newRow("a longer text is not taken for a shorter one")
        << QByteArray("on A reply 1\non AB reply 2") << Exchange{{"AB", "2"}};
    // The second A cannot continue the first into AB, so A is answered with 1, and the remaining
    // AB with 2.
    QTest::newRow("two commands in one write") << QByteArray("on A reply 1\non AB reply 2")
                                                << Exchange{{"AAB", "12"}};
    // The fields after the prefix are taken together with it: each command gives one R, and no
    // remainder disturbs the next one.
    QTest::newRow("a prefix takes the command's fields")
        << QByteArray("on prefix ZIGBEE_LIGHT-READ- reply R")
        << Exchange{{"ZIGBEE_LIGHT-READ-1,56354", "R"}, {"ZIGBEE_LIGHT-READ-2,1", "RR"}};
    // The first group is 7 and the second 56354, so "$2 ON ($1) $$" becomes "56354 ON (7) $".
    QTest::newRow("a pattern's groups in the reply")
        << QByteArray(R"(on /ZIGBEE_LIGHT-SEND-(\d+),(\d+),1,1/ reply "$2 ON ($1) $$")")
        << Exchange{{"ZIGBEE_LIGHT-SEND-7,56354,1,1", "56354 ON (7) $"}};
    // A uses up its two answers and then repeats the last one. The B in between does not move A's
    // turn.
    QTest::newRow("the same command answers in turn, then the last again")
        << QByteArray("on A reply 1\non B reply b\non A reply 2") << Exchange{{"A", "1"}, {"A", "12"}, {"B", "12b"}, {"A", "12b2"}};
    QTest::newRow("several replies in order") << QByteArray("on A reply 1 then reply 2 after 50ms then reply 3")
                                              << Exchange{{"A", "123"}};
    // The three unmatched bytes get one answer together, not one each, and the A sent afterwards
    // is matched afresh.
    QTest::newRow("bytes that match nothing go to otherwise after the quiet time")
        << QByteArray("on A reply 1\notherwise reply ?") << Exchange{{"xyz", "?"}, {"A", "?1"}};
    QTest::newRow("texts in the locale's character set")
        << QByteArray("on 开灯 reply \"已开\\xFF\"") << Exchange{{"开灯", "已开\xFF"}};
    // The rule goes on sending, and the wait ends at the third T. The comparison follows at once,
    // while the next T is some 30 ms away.
    QTest::newRow("unsolicited, over and over") << QByteArray("every 30ms reply T") << Exchange{{"", "TTT"}};
    QTest::newRow("a flood of lines")
        << QByteArray("on F flood 3000 lines") << Exchange{{"F", [] {
               // The lines are numbered from 1, so a lost, doubled or misplaced line changes the
               // bytes compared.
               QByteArray lines;
               for (int i = 1; i <= 3000; ++i)
                   lines += "FLOOD " + QByteArray::number(i) + "\r\n";
               return lines;
           }()}};
    // The digits and both alphabets make 10 + 26 + 26 = 62 characters. 70 bytes are therefore one
    // full round and the first 8 of the next, "01234567".
    QTest::newRow("a flood of bytes") << QByteArray("on F flood 70 bytes")
                                      << Exchange{{"F", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01234567"}};
}

void TestSim::answers()
{
    QFETCH(QByteArray, rules);
    QFETCH(Exchange, exchange);
    Sim sim(m_dir.path());
    QVERIFY2(sim.start(rules), sim.errors().constData());
    Client client(sim.port());
    // All pairs use the same connection, so an answer can depend on what was sent in the pairs
    // before it.
    for (const auto &[send, has] : exchange) {
        if (!send.isEmpty())
            client.socket.write(send);
        QVERIFY2(client.waitFor(has), client.received.constData());
    }
    // Ending on SIGTERM counts as success, so a status other than 0 means that something went
    // wrong while serving.
    QCOMPARE(sim.stop(), 0);
}

void TestSim::replyInPiecesArrivesInPieces()
{
    // A character split between reads, as a client's reassembly must take it.
    Sim sim(m_dir.path());
    // 开 is three bytes in UTF-8, so pieces of one byte make three sends.
    QVERIFY(sim.start("on A reply 开 in 1-byte pieces every 30ms"));
    Client client(sim.port());
    client.socket.write("A");
    QVERIFY(client.waitFor("开"));
    // Pieces 30 ms apart: a busy machine may still join two, but never all three.
    QVERIFY2(client.reads >= 2, qPrintable(QString::number(client.reads)));
    QCOMPARE(sim.stop(), 0);
    // The transcript has one line for each piece sent, so the count is 3 even when the client's
    // reads were joined.
    QCOMPARE(sim.events().filter(u"#1 < "_s).size(), 3);
}

void TestSim::delayIsKept()
{
    Sim sim(m_dir.path());
    QVERIFY(sim.start("on A reply 1 after 300ms then reply 2 after 200ms"));
    Client client(sim.port());
    // Connected before the clock starts, so that the time measured covers the exchange alone. Only
    // lower bounds are checked, as a busy machine may be later by any amount.
    QVERIFY(client.socket.waitForConnected());
    QElapsedTimer clock;
    clock.start();
    client.socket.write("A");
    QVERIFY(client.waitFor("1"));
    QVERIFY2(clock.elapsed() >= 300, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(client.waitFor("12"));
    // The second delay starts when the first reply is sent, so the two add up: 300 + 200 = 500 ms.
    QVERIFY2(clock.elapsed() >= 500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(sim.stop(), 0);
}

void TestSim::closeAndReset_data()
{
    QTest::addColumn<QByteArray>("rules");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("note");
    QTest::newRow("close after the reply") << QByteArray("on A reply BYE then close") << u"closed"_s
                                           << u"#1 * closed by the stand-in"_s;
    // 200000 lines come to about 2.7 MB, so much of the flood still waits when the close falls
    // due. The close must come after the last line has gone out.
    QTest::newRow("close after a flood has been read") << QByteArray("on A flood 200000 lines then close")
                                                       << u"closed"_s << u"#1 * closed by the stand-in"_s;
    // A reset may discard bytes still on their way, so the 50 ms give the client time to read BYE.
    // The note names the line of the rule that asked for it.
    QTest::newRow("reset") << QByteArray("on A reply BYE then reset after 50ms") << u"reset"_s << u"#1 * reset (line 1)"_s;
}

void TestSim::closeAndReset()
{
    QFETCH(QByteArray, rules);
    QFETCH(QString, end);
    QFETCH(QString, note);
    // The rules are run twice: first with --quiet, for how the connection ends, then with the
    // transcript on, for the note. The behaviour must be the same both ways.
    Sim sim(m_dir.path());
    QVERIFY(sim.start(rules, {u"--quiet"_s}));
    RawClient client(sim.port());
    QVERIFY(client.connected());
    QVERIFY(client.send("A"));
    // This call also does the reading, so it has to come before the checks of received.
    QCOMPARE(client.end(), end);
    if (rules.contains("flood"))
        QVERIFY(client.received.endsWith("FLOOD 200000\r\n"));
    else
        QCOMPARE(client.received, QByteArray("BYE"));
    QCOMPARE(sim.stop(), 0);
    Sim shown(m_dir.path());
    QVERIFY(shown.start(rules));
    RawClient again(shown.port());
    QVERIFY(again.send("A"));
    QCOMPARE(again.end(), end);
    QCOMPARE(shown.stop(), 0);
    QVERIFY2(shown.events().contains(note), qPrintable(shown.events().join(u'\n')));
}

void TestSim::clientThatClosesItsSideStillGetsItsAnswers()
{
    // As printf ... | nc -N sends a command: the answer due, and otherwise's, still go out.
    Sim sim(m_dir.path());
    // A gets 1 and 2, and the unmatched x gets the ? of otherwise after the quiet time, which
    // makes "12?". No T is expected, so the repeating rule must not hold the connection open.
    QVERIFY(sim.start("on A reply 1 after 200ms then reply 2 in 1-byte pieces every 10ms\nevery 1s reply T\n"
                      "otherwise reply ?"));
    RawClient client(sim.port());
    QVERIFY(client.send("Ax"));
    client.closeWriting();
    QCOMPARE(client.end(), u"closed"_s);
    QCOMPARE(client.received, QByteArray("12?"));
    QCOMPARE(sim.stop(), 0);
    const QStringList events = sim.events();
    QVERIFY(events.contains(u"#1 * closed by the client: the answers due go out first"_s));
    QCOMPARE(events.last(), u"#1 * closed by the stand-in"_s);
}

void TestSim::clientsDoNotWaitForEachOther()
{
    Sim sim(m_dir.path());
    QVERIFY(sim.start("on SLOW reply late after 5s\non FAST reply now\non FLOOD flood 100000000 bytes\non SILENT silent",
                      {u"--quiet"_s}));
    Client slow(sim.port());
    RawClient flooded(sim.port(), 4096); // never reads
    Client silent(sim.port());
    Client fast(sim.port());
    slow.socket.write("SLOW");
    QVERIFY(flooded.send("FLOOD"));
    silent.socket.write("SILENT");
    fast.socket.write("FAST");
    QVERIFY(fast.waitFor("now"));
    // Nothing has come for the slow client yet, so the fast one was answered ahead of a command
    // written earlier.
    QCOMPARE(slow.received, QByteArray());
    fast.socket.write("FAST");
    QVERIFY(fast.waitFor("nownow"));
    // Stopping must also work, with status 0, while one client's answer is pending and another's
    // flood is stuck.
    QCOMPARE(sim.stop(), 0);
}

void TestSim::transcriptTagsEachClient()
{
    Sim sim(m_dir.path());
    QVERIFY(sim.start("on A reply \"B\\r\\n\"\n"));
    {
        Client first(sim.port());
        first.socket.write("A");
        // Waiting for this answer makes sure the first client is #1 before the second connects and
        // becomes #2.
        QVERIFY(first.waitFor("B\r\n"));
        Client second(sim.port());
        // A is answered at once, while the byte 01 matches no rule and stays behind until the
        // quiet time is over.
        second.socket.write("A\x01");
        QVERIFY(second.waitFor("B\r\n"));
        first.socket.disconnectFromHost();
        // The notes arrive through the child's output some time later, so they are polled for;
        // polling also runs the event loop that collects them.
        QTRY_VERIFY(sim.events().contains(u"#1 * closed by the client"_s));
        // Without otherwise, what matched nothing is set aside and answered by nobody.
        QTRY_VERIFY(sim.events().contains(u"#2 * set aside after 500ms of quiet, matching no rule: \"␁\""_s));
        // The byte set aside must be gone, so that this A matches from its start.
        second.socket.write("A");
        QVERIFY(second.waitFor("B\r\nB\r\n"));
    }
    QCOMPARE(sim.stop(), 0);
    const QStringList events = sim.events();
    // value(0) gives an empty string if there are no events, so the check fails with its message
    // where operator[] would assert.
    QVERIFY2(QRegularExpression(uR"(^#1 \* connected from 127\.0\.0\.1:\d+$)"_s).match(events.value(0)).hasMatch(),
             qPrintable(events.join(u'\n')));
    QCOMPARE(events.mid(1, 2), (QStringList{u"#1 > A"_s, u"#1 < B␍␊"_s}));
    // Bytes read together are shown together, whether or not a rule matched them, and control
    // codes appear as their pictures.
    QVERIFY(events.contains(u"#2 > A␁"_s));
    // Every line has its time in the runner's form.
    for (const QString &line : QString::fromUtf8(sim.out()).split(u'\n', Qt::SkipEmptyParts))
        QVERIFY(QRegularExpression(uR"(^\d\d:\d\d:\d\d\.\d\d\d #\d+ [<>*] )"_s).match(line).hasMatch());
}

void TestSim::abusiveClientsAreDropped_data()
{
    QTest::addColumn<QByteArray>("rules");
    QTest::addColumn<QByteArray>("send");
    QTest::addColumn<QString>("note");
    // 100 answers of 100 KiB to a client that reads none.
    QTest::newRow("a client that never reads")
        << QByteArray("on A reply \"" + QByteArray(100 * 1024, 'x') + "\"") << QByteArray(100, 'A')
        << u"qm271d-sim: #1 dropped: it does not read: more than 1048576 bytes wait to be sent\n"_s;
    // 50 << 20 is 52428800 bytes, fifty times the limit named in the message.
    QTest::newRow("a client that sends what matches nothing")
        << QByteArray("on A reply B") << QByteArray(50 << 20, 'z')
        << u"qm271d-sim: #1 dropped: it sent more than 1048576 bytes that no rule matched\n"_s;
}

void TestSim::abusiveClientsAreDropped()
{
    QFETCH(QByteArray, rules);
    QFETCH(QByteArray, send);
    QFETCH(QString, note);
    Sim sim(m_dir.path());
    QVERIFY(sim.start(rules, {u"--quiet"_s}));
    RawClient client(sim.port(), 4096);
    QVERIFY(client.connected());
    client.send(send); // fails once the stand-in has dropped it
    // section() leaves out the first line, the one that names the port, as it differs from run to
    // run. What remains must equal the note exactly, so the drop is reported once and nothing else
    // with it.
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(sim.errors()).section(u'\n', 1), note, 20000);
    // The others are still served.
    Client other(sim.port());
    other.socket.write("A");
    // The two rows have different answers to A: 102400 times x in the first, B in the second. The
    // xxx in the rules tells them apart.
    QVERIFY(other.waitFor(rules.contains("xxx") ? QByteArray(100 * 1024, 'x') : QByteArray("B")));
    QCOMPARE(sim.stop(), 0);
}

void TestSim::noDescriptorLeftBehind()
{
    Sim sim(m_dir.path());
    QVERIFY(sim.start("on connect reply HI\non A reply B after 1s", {u"--quiet"_s}));
    const int before = openDescriptors(sim.pid());
    // 0 would mean that /proc could not be read, and then the comparison at the end would prove
    // nothing.
    QVERIFY(before > 0);
    // A leak of one descriptor per client would add a thousand. Each client goes at the end of its
    // round without reading, and every third one (i = 0, 3, 6 ...) leaves an answer due in 1 s.
    for (int i = 0; i < 1000; ++i) {
        RawClient client(sim.port());
        QVERIFY(client.connected());
        // Some leave with an answer still due.
        if (i % 3 == 0)
            QVERIFY(client.send("A"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(sim.pid()), before, 20000);
    QCOMPARE(sim.stop(), 0);
}

void TestSim::signalClosesEveryClientInOrder_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void TestSim::signalClosesEveryClientInOrder()
{
    QFETCH(int, signalNumber);
    Sim sim(m_dir.path());
    QVERIFY(sim.start("on A reply B after 10s\non connect reply HI"));
    RawClient first(sim.port());
    RawClient second(sim.port());
    QVERIFY(first.send("A partly read: no reset for it"));
    // Once the second client has its greeting, both are accepted and the signal finds two
    // connections to close.
    QTRY_VERIFY(sim.events().contains(u"#2 < HI"_s));
    QCOMPARE(sim.stop(signalNumber), 0);
    // The child is gone by now, but the kernel keeps the greeting and the end of the connection
    // until the client reads them.
    QCOMPARE(first.end(), u"closed"_s);
    QCOMPARE(second.end(), u"closed"_s);
    const QString why = u"closed by the stand-in on %1"_s.arg(signalNumber == SIGTERM ? u"SIGTERM" : u"SIGINT");
    const QStringList closes = sim.events().filter(why);
    // Exactly one note for each client, in the order in which they connected, and naming the
    // signal that was sent.
    QCOMPARE(closes, (QStringList{u"#1 * "_s + why, u"#2 * "_s + why}));
}

void TestSim::startErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("rules");
    QTest::addColumn<QString>("errors");
    // Follows the message when the command line itself is wrong. Errors in the rules, or a file
    // that cannot be read, come without it.
    const QString usage = u"Usage: qm271d-sim [--listen ADDRESS] [--port N] [--quiet] RULES | -\n"
                          "       qm271d-sim --from TRANSCRIPT\n"
                          "Try 'qm271d-sim --help' for more.\n"_s;
    QTest::newRow("a rules error names its line")
        << QStringList{u"r.rules"_s} << QByteArray("on A reply B\non A reply B after soon\n")
        << uR"(r.rules:2: after takes a duration such as 30ms or 1.5s, not "soon")"_s + u'\n';
    QTest::newRow("an empty rules file") << QStringList{u"r.rules"_s} << QByteArray()
                                         << u"r.rules: no rules: the file is empty or holds only blank lines and comments\n"_s;
    // The child's standard input is empty, so it sees the end at once. Messages then give <stdin>
    // as the file's name.
    QTest::newRow("empty standard input") << QStringList{u"-"_s} << QByteArray()
                                          << u"<stdin>: no rules: the file is empty or holds only blank lines and comments\n"_s;
    // /dev/zero has no end, so reading must stop at the limit; a program that read to the end
    // first would not return.
    QTest::newRow("rules without end") << QStringList{u"/dev/zero"_s} << QByteArray()
                                       << u"/dev/zero: longer than 33554432 bytes (32 MiB), the most a rules file may hold\n"_s;
    QTest::newRow("a missing rules file") << QStringList{u"none.rules"_s} << QByteArray()
                                          << u"qm271d-sim: cannot read none.rules: No such file or directory\n"_s;
    QTest::newRow("no rules file") << QStringList{} << QByteArray()
                                   << u"qm271d-sim: a rules file is required (- for standard input)\n"_s + usage;
    QTest::newRow("a bad port") << QStringList{u"--port"_s, u"65536"_s, u"r.rules"_s} << QByteArray("on A silent")
                                << u"qm271d-sim: --port takes a port number from 0 to 65535, not '65536'\n"_s + usage;
    // "Unknown option 'verbose'." is the wording of Qt's command line parser, so this row depends
    // on Qt as well.
    QTest::newRow("an unknown option") << QStringList{u"--verbose"_s, u"r.rules"_s} << QByteArray("on A silent")
                                       << u"qm271d-sim: Unknown option 'verbose'.\n"_s + usage;
    QTest::newRow("--from with rules") << QStringList{u"--from"_s, u"t.txt"_s, u"r.rules"_s} << QByteArray("on A silent")
                                       << u"qm271d-sim: --from takes a transcript alone: it prints rules and listens nowhere\n"_s + usage;
}

void TestSim::startErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, rules);
    QFETCH(QString, errors);
    // Written for each row, also for those whose arguments name another file or none.
    QFile file(QDir(m_dir.path()).filePath(u"r.rules"_s));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(rules);
    file.close();
    childprocess::Start start;
    start.workingDirectory = m_dir.path();
    // Gives the child an empty standard input, which the row with - reads to its end.
    start.input = QByteArray();
    const childprocess::Result run = childprocess::runProgram(QStringLiteral(SIM_EXECUTABLE), arguments, start);
    QVERIFY(run.finished);
    // 2 is the status for a wrong command line or wrong rules. Failing to listen gives 1 and a
    // failure of standard output gives 4, as later tests check.
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(QString::fromUtf8(run.errors), errors);
    // Errors go to standard error alone, so that standard output holds nothing but a transcript or
    // rules.
    QCOMPARE(run.out, QByteArray());
}

void TestSim::cannotListen()
{
    // Listens until the end of the test, so the port stays taken while the child tries to use it.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(taken.serverPort());
    QFile file(QDir(m_dir.path()).filePath(u"r.rules"_s));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("on A silent");
    file.close();
    childprocess::Start start;
    start.workingDirectory = m_dir.path();
    const childprocess::Result run =
        childprocess::runProgram(QStringLiteral(SIM_EXECUTABLE), {u"--port"_s, port, u"r.rules"_s}, start);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(QString::fromUtf8(run.errors), u"qm271d-sim: cannot listen on 127.0.0.1:%1: Address already in use\n"_s.arg(port));
    // No address but a numeric one: a name would be looked up.
    const childprocess::Result named = childprocess::runProgram(
        QStringLiteral(SIM_EXECUTABLE), {u"--listen"_s, u"gateway.example"_s, u"r.rules"_s}, start);
    // No --port is given here, so the message shows the default port, 4196.
    QCOMPARE(named.exitCode, 1);
    QCOMPARE(QString::fromUtf8(named.errors),
             u"qm271d-sim: cannot listen on gateway.example:4196: not a numeric IPv4 or IPv6 address\n"_s);
}

void TestSim::outputFailure()
{
    Sim sim(m_dir.path());
    // Each write to /dev/full fails with "No space left on device". The redirection must be set
    // before start(), as QProcess applies it when the child is launched. start() still works,
    // since the listening line goes to standard error.
    sim.process().setStandardOutputFile(u"/dev/full"_s);
    QVERIFY(sim.start("on A reply B"));
    RawClient client(sim.port());
    QVERIFY(client.connected());
    QCOMPARE(sim.finished(), 4);
    QVERIFY2(sim.errors().endsWith("qm271d-sim: standard output: No space left on device\n"), sim.errors().constData());
    // The client must still see an orderly close, not a reset.
    QCOMPARE(client.end(), u"closed"_s);
}

// Standard output a FIFO that nobody reads: the transcript waits, the clients are answered, and a
// signal still ends the stand-in, saying what did not reach the output.
void TestSim::outputNobodyReadsHoldsNothingUp()
{
    const QString fifo = QDir(m_dir.path()).filePath(u"held"_s);
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    // Held open for reading, so that the stand-in can open it, and never read.
    const int held = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_CLOEXEC);
    // Opened with O_RDWR, a FIFO does not make the caller wait on Linux; with O_RDONLY the open
    // would block until the child opened it for writing. O_CLOEXEC keeps this end out of the
    // child.
    QVERIFY(held >= 0);
    // Closes the descriptor on every way out, including a failed check.
    const auto closeHeld = qScopeGuard([held] { ::close(held); });
    Sim sim(m_dir.path());
    sim.process().setStandardOutputFile(fifo);
    QVERIFY(sim.start("on A reply B"));
    // The loop below sends 64 * 4096 = 262144 bytes that match nothing. That is less than the
    // 1048576 for which a client is dropped, and more than the 65536 a pipe holds by default on
    // Linux.
    RawClient talker(sim.port());
    // Far more transcript than a pipe holds.
    for (int i = 0; i < 64; ++i)
        QVERIFY(talker.send(QByteArray(4096, 'x')));
    // The entry is there only while the child runs with its standard output open, so the blocked
    // transcript has not ended it.
    QTRY_VERIFY(QFileInfo(u"/proc/%1/fd/1"_s.arg(sim.pid())).exists());
    RawClient asker(sim.port());
    QVERIFY(asker.send("A"));
    // end() runs for its full two seconds, because the connection stays open. && goes from left to
    // right, so received is filled before it is compared.
    QVERIFY(asker.end(2000) == u"open"_s && asker.received == "B");
    // The signal ends the child although its output is stuck, but with the status for failed
    // output, because part of the transcript was lost.
    QCOMPARE(sim.stop(SIGTERM), 4);
    QVERIFY2(sim.errors().contains("bytes of the transcript not written: the reader did not take them within 1 s\n"),
             sim.errors().constData());
}

void TestSim::recordedSessionReplays()
{
    // A session the runner recorded against one stand-in, replayed by another made from it.
    Sim recorded(m_dir.path());
    // The command with two rules is there for the order of answers, and the two delays are there
    // to be measured and carried over into the new rules.
    QVERIFY(recorded.start("on connect reply \"HELLO\\r\\n\"\n"
                           "on HOST-TEST-START reply OK after 150ms then reply \"\\r\\n\" after 100ms\n"
                           "on RFSTUY_315M-SEND-1 reply FIRST\n"
                           "on RFSTUY_315M-SEND-1 reply SECOND\n",
                           {u"--quiet"_s}));
    childprocess::Start start;
    start.workingDirectory = m_dir.path();
    // Each command is followed by an expect, so its answer is in the transcript before the next
    // command goes out. Otherwise an answer could be recorded under the wrong command.
    start.input = QByteArray("expect HELLO\nhost-test\nexpect \"OK\\r\\n\"\nradio-replay\nexpect FIRST\nradio-replay\n"
                             "expect SECOND\n");
    const childprocess::Result session = childprocess::runProgram(
        QStringLiteral(RUNNER_EXECUTABLE), {u"--host"_s, u"127.0.0.1"_s, u"--port"_s, QString::number(recorded.port())},
        start);
    QVERIFY2(session.succeeded(), session.errors.constData());
    QCOMPARE(recorded.stop(), 0);
    QFile transcript(QDir(m_dir.path()).filePath(u"session.txt"_s));
    QVERIFY(transcript.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // What the runner prints on standard output is the transcript, and it is saved as it came.
    transcript.write(session.out);
    transcript.close();

    const childprocess::Result made =
        childprocess::runProgram(QStringLiteral(SIM_EXECUTABLE), {u"--from"_s, u"session.txt"_s}, start);
    QVERIFY2(made.succeeded(), made.errors.constData());
    QStringList rules = QString::fromUtf8(made.out).split(u'\n', Qt::SkipEmptyParts);
    rules.removeIf([](const QString &line) { return line.startsWith(u'#'); });
    // One for the greeting, one for the host test and two for the command sent twice, since its
    // answers differed.
    QCOMPARE(rules.size(), 4);
    QCOMPARE(rules[0], u"on connect reply \"HELLO\\r\\n\""_s);
    // The delays are captured and not fixed, because the runner measured them on a live connection
    // and they vary.
    const QRegularExpression hostTest(uR"(^on "HOST-TEST-START" reply "OK" after (\d+)ms then reply "\\r\\n" after (\d+)ms$)"_s);
    const QRegularExpressionMatch delays = hostTest.match(rules[1]);
    QVERIFY2(delays.hasMatch(), qPrintable(rules[1]));
    QVERIFY(delays.captured(1).toInt() >= 150 && delays.captured(2).toInt() >= 100);
    QVERIFY(rules[2].startsWith(u"on \"RFSTUY_315M-SEND-1\" reply \"FIRST\""_s));
    QVERIFY(rules[3].startsWith(u"on \"RFSTUY_315M-SEND-1\" reply \"SECOND\""_s));

    // Taken unchanged, it answers the same commands with the same texts, in turn, and as late.
    Sim replay(m_dir.path());
    // The converter's output is used with its comment lines, just as a user would pass it on.
    QVERIFY2(replay.start(made.out), replay.errors().constData());
    Client client(replay.port());
    QVERIFY(client.waitFor("HELLO\r\n"));
    QElapsedTimer clock;
    clock.start();
    client.socket.write("HOST-TEST-START");
    QVERIFY(client.waitFor("HELLO\r\nOK\r\n"));
    // The recorded delays were checked above to be at least 150 and 100 ms, so the complete answer
    // cannot come before 250 ms.
    QVERIFY(clock.elapsed() >= 250);
    // The transcript holds two answers to this command. The third time the last one is repeated.
    for (const QByteArray answer : {"FIRST", "SECOND", "SECOND"}) {
        client.socket.write("RFSTUY_315M-SEND-1");
        // received changes only while the event loop runs, and write() does not run it, so this
        // still holds what came before the new answer.
        const QByteArray before = client.received;
        QVERIFY(client.waitFor(before + answer));
    }
    QCOMPARE(replay.stop(), 0);
}

void TestSim::runnerAgainstTheExample()
{
    // The README's example: the runner against the stand-in with the rules the package ships.
    QFile example(QStringLiteral(SIM_SOURCE_DIR "/gateway.rules"));
    QVERIFY(example.open(QIODevice::ReadOnly));
    Sim sim(m_dir.path());
    // The shipped rules are read from the source tree and used unchanged, so an edit that breaks
    // them fails here.
    QVERIFY(sim.start(example.readAll(), {u"--quiet"_s}));
    childprocess::Start start;
    start.workingDirectory = m_dir.path();
    // The script has one expect, so 100 repeats give the 100 expects met in the runner's summary,
    // and an answer later than 1 s would count as timed out.
    start.input = QByteArray("light-row1-on 56354\nexpect OK within 1s\n");
    const childprocess::Result run = childprocess::runProgram(
        QStringLiteral(RUNNER_EXECUTABLE),
        {u"--host"_s, u"127.0.0.1"_s, u"--port"_s, QString::number(sim.port()), u"--repeat"_s, u"100"_s, u"--quiet"_s},
        start);
    QVERIFY2(run.succeeded(), run.errors.constData());
    // Only the start of the summary is compared, as far as the semicolon; what follows is left
    // open.
    QVERIFY2(run.errors.startsWith("qm271d-run: runs 100, expects met 100, timed out 0;"), run.errors.constData());
    QCOMPARE(sim.stop(), 0);
}

// Makes a QCoreApplication, whose event loop QProcess and the Qt sockets need, and no display.
QTEST_GUILESS_MAIN(TestSim)
#include "tst_sim.moc"
