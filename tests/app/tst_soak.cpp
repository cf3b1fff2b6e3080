#include "BoxRecorder.h"
#include "LoopbackPeer.h"

#include "Unit1.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <sys/socket.h>

using namespace Qt::StringLiterals;

// Thousands of connects, disconnects, gateway closes and resets and connects over attempts, in
// a random but repeatable order, against the real window.
class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void randomCycles();
};

namespace {

// Closes the peer's ends whose client side is gone and counts the connections still open.
int openConnections(LoopbackPeer &peer)
{
    int open = 0;
    for (int i = 0; i < peer.clientCount(); ++i) {
        const int fd = peer.client(i);
        if (fd < 0)
            continue;
        // Read past the commands the console sent, to see whether the stream has ended.
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0 || errno != EAGAIN)
            peer.closeClient(i);
        else
            ++open;
    }
    return open;
}

int lastOpenClient(LoopbackPeer &peer)
{
    for (int i = peer.clientCount() - 1; i >= 0; --i) {
        if (peer.client(i) >= 0)
            return i;
    }
    return -1;
}

} // namespace

void TestSoak::randomCycles()
{
    const int before = openDescriptorCount();
    {
        LoopbackPeer peer;
        BoxRecorder boxes;
        TForm1 form;
        auto *host = form.findChild<QLineEdit *>(u"Edit1"_s);
        auto *port = form.findChild<QLineEdit *>(u"Edit2"_s);
        auto *connectButton = form.findChild<QPushButton *>(u"Button1"_s);
        auto *disconnectButton = form.findChild<QPushButton *>(u"Button2"_s);
        auto *hostTest = form.findChild<QPushButton *>(u"Button3"_s);
        auto *panel1 = form.findChild<QLabel *>(u"StatusPanel1"_s);
        host->setText(u"127.0.0.1"_s);
        port->setText(QString::number(peer.port()));

        const QStringList statusTexts{QString(), u"Connecting... "_s, u"Connect OK! "_s, u"DisConnected!"_s,
                                      u"Connect to Server failed!"_s};
        QRandomGenerator random(20261215);
        int mostOpen = 0;
        for (int step = 0; step < 3000; ++step) {
            switch (random.bounded(6)) {
            case 0:
                // Let this attempt come through: the steps below then meet a live connection.
                connectButton->click();
                for (QDeadlineTimer deadline(5000); !form.ClientSocket1.Connected();) {
                    QVERIFY(!deadline.hasExpired());
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                }
                break;
            case 1: // a second Connect while the first attempt is under way
                connectButton->click();
                connectButton->click();
                break;
            case 2:
                disconnectButton->click();
                break;
            case 3:
                if (const int client = lastOpenClient(peer); client >= 0)
                    peer.closeClient(client);
                break;
            case 4:
                if (const int client = lastOpenClient(peer); client >= 0)
                    peer.resetClient(client);
                break;
            case 5:
                hostTest->click();
                break;
            }
            for (int spins = int(random.bounded(4)); spins > 0; --spins)
                QCoreApplication::processEvents();
            mostOpen = qMax(mostOpen, openConnections(peer));
            QVERIFY2(statusTexts.contains(panel1->text()), qPrintable(panel1->text()));
        }
        // An attempt still under way runs on to its end, so disconnect until nothing is open.
        QTRY_VERIFY((disconnectButton->click(), openConnections(peer) == 0));
        QCOMPARE(mostOpen, 1);

        // Every failure reached the error box as one of the link's own messages.
        const QRegularExpression expected(
            u"^(Asynchronous socket error \\d+\\.|Windows socket error: .+ \\(\\d+\\), on API '(send|recv)')$"_s);
        for (const QString &text : boxes.texts())
            QVERIFY2(expected.match(text).hasMatch(), qPrintable(text));
        QVERIFY(!boxes.boxes.isEmpty());
    }
    QCOMPARE(openDescriptorCount(), before);
}

QTEST_MAIN(TestSoak)
#include "tst_soak.moc"
