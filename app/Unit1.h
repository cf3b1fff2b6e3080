#pragma once

#include "ByteDump.h"

#include "commands/Commands.h"
#include "link/ClientSocket.h"
#include "link/Codec.h"

#include <QMainWindow>

#include <memory>
#include <optional>

class QLineEdit;

namespace Ui {
class TForm1;
}

// The console's one window. Every control comes from Unit1.ui; this class binds their events
// to the handlers below and connects them with the command set and the gateway link.
class TForm1 : public QMainWindow
{
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // Panels are numbered from 0: 1 shows the connection, 3 the last light-row number.
    void SetStatusText(int panel, const QString &text);
    // A sent text comes with the bytes that went out for it.
    void AppendSendLog(const QString &text, QByteArrayView bytes = {});
    // A received text comes with its reply time, when this connection has sent something, and
    // the bytes it was read as.
    void AppendReceiveLog(const QString &text, std::optional<qint64> replyNs = std::nullopt, QByteArrayView bytes = {});
    // The bytes sent and received on the connection, counted from its connect.
    const app::Traffic &traffic() const { return m_traffic; }
    // Replaces the start texts of the host and port fields (given on the command line).
    void ReplaceStartTexts(const std::optional<QString> &host, const std::optional<QString> &port);

    gateway::TClientSocket ClientSocket1;
    commands::PacketSeq PacketSeq;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void bindHandlers();
    void sendAndLog(const QString &text);
    void press(commands::Command command, const QLineEdit *first = nullptr, const QLineEdit *second = nullptr);

    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button5Click();
    void Button6Click();
    void Button7Click();
    void Button8Click();
    void Button10Click();
    void Button11Click();
    void Button12Click();
    void Button13Click();
    void Button14Click();
    void ClientSocket1Read();
    void Button20Click();
    void N1Click();
    void ClientSocket1Connect();
    void ClientSocket1Connecting();
    void ClientSocket1Disconnect();
    void ClientSocket1Error(gateway::TErrorEvent errorEvent, int &errorCode);
    void Button15Click();
    void Button16Click();
    void Button17Click();
    void Button21Click();
    void Button22Click();
    void Button4Click();
    void Button9Click();
    void Button26Click();
    void Button24Click();
    void Button27Click();
    void Button25Click();
    void Button28Click();
    void Button18Click();
    void Button19Click();
    void TrackBar1Change();
    void TrackBar2Change();
    void Button23Click();

    std::unique_ptr<Ui::TForm1> ui;
    // When this connection last sent bytes (the monotonic clock's nanoseconds), for reply times.
    std::optional<qint64> m_lastSentNs;
    app::Traffic m_traffic;
    // The last text's bytes, whose storage the next text takes over.
    QByteArray m_sendBytes;
};

// The one instance, set when the application creates the form.
extern TForm1 *Form1;
