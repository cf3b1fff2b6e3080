#include "Unit1.h"

#include "Application.h"
#include "LogView.h"
#include "WindowPlacement.h"
#include "ui_Unit1.h"

#include "exceptions/Exceptions.h"
#include "exceptions/Guard.h"
#include "link/StrToInt.h"

#include <QDateTime>
#include <QEvent>
#include <QScreen>

#include <chrono>
#include <limits>

using commands::Command;

namespace {

// The send log's line for bytes that were kept for sending when their connection closed. Its
// form is unlike any command text, so the log never seems to claim their delivery.
QString unsentNotice(qsizetype bytes)
{
    return bytes == 1 ? QStringLiteral("⚠ 1 byte of earlier commands was not sent: the connection closed")
                      : QStringLiteral("⚠ %1 bytes of earlier commands were not sent: the connection closed").arg(bytes);
}

} // namespace

TForm1 *Form1 = nullptr;

namespace {

// The clock the runner times its replies by: CLOCK_MONOTONIC, which steady_clock reads on Linux.
qint64 monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TForm1::TForm1(QWidget *parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                              | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::TForm1>())
{
    // A Tahoma-like sans for Latin text and a Simplified Chinese face for the captions, so that
    // they are not drawn with Japanese glyph forms. Only installed families are named: a missing
    // one costs a fallback search at start-up. Set before the controls are made, so that each
    // lays out its text once, in this font.
    QFont windowFont = font();
    windowFont.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC"),
                            QStringLiteral("WenQuanYi Micro Hei")});
    windowFont.setPointSize(8);
    setFont(windowFont);

    QPalette buttonFace = palette();
    buttonFace.setColor(QPalette::Window, buttonFace.color(QPalette::Button));
    setPalette(buttonFace);

    ui->setupUi(this);
    ui->Memo2->offerReplyTimes(true);
    ui->Memo1->setDirection(app::Direction::Sent);
    for (app::LogView *log : {ui->Memo1, ui->Memo2})
        log->setTraffic([this] { return m_traffic; });

    // Qt cuts a line edit's text at 32,767 characters by default; a field is never cut here.
    for (QLineEdit *edit : findChildren<QLineEdit *>())
        edit->setMaxLength(std::numeric_limits<int>::max());

    // The form's client area is 980 x 656 below the menu bar, whatever height the bar has.
    resize(980, menuBar()->sizeHint().height() + 656);
    if (const QScreen *shown = screen())
        move(app::framePosition(shown->availableGeometry(), frameGeometry().size()));
    else
        move(app::preferredFramePosition);
    ui->Button1->setFocus();
    ui->StatusBar1->installEventFilter(this);

    bindHandlers();
}

TForm1::~TForm1() = default;

void TForm1::bindHandlers()
{
    using Handler = void (TForm1::*)();
    const std::pair<QAbstractButton *, Handler> clicks[] = {
        {ui->Button1, &TForm1::Button1Click},   {ui->Button2, &TForm1::Button2Click},
        {ui->Button3, &TForm1::Button3Click},   {ui->Button4, &TForm1::Button4Click},
        {ui->Button5, &TForm1::Button5Click},   {ui->Button6, &TForm1::Button6Click},
        {ui->Button7, &TForm1::Button7Click},   {ui->Button8, &TForm1::Button8Click},
        {ui->Button9, &TForm1::Button9Click},   {ui->Button10, &TForm1::Button10Click},
        {ui->Button11, &TForm1::Button11Click}, {ui->Button12, &TForm1::Button12Click},
        {ui->Button13, &TForm1::Button13Click}, {ui->Button14, &TForm1::Button14Click},
        {ui->Button15, &TForm1::Button15Click}, {ui->Button16, &TForm1::Button16Click},
        {ui->Button17, &TForm1::Button17Click}, {ui->Button18, &TForm1::Button18Click},
        {ui->Button19, &TForm1::Button19Click}, {ui->Button20, &TForm1::Button20Click},
        {ui->Button21, &TForm1::Button21Click}, {ui->Button22, &TForm1::Button22Click},
        {ui->Button23, &TForm1::Button23Click}, {ui->Button24, &TForm1::Button24Click},
        {ui->Button25, &TForm1::Button25Click}, {ui->Button26, &TForm1::Button26Click},
        {ui->Button27, &TForm1::Button27Click}, {ui->Button28, &TForm1::Button28Click},
    };
    for (const auto &click : clicks) {
        exceptions::connectGuarded(click.first, &QAbstractButton::clicked, this, click.second);
    }

    exceptions::connectGuarded(ui->TrackBar1, &QSlider::valueChanged, this, &TForm1::TrackBar1Change);
    exceptions::connectGuarded(ui->TrackBar2, &QSlider::valueChanged, this, &TForm1::TrackBar2Change);
    exceptions::connectGuarded(ui->N1, &QAction::triggered, this, &TForm1::N1Click);

    // The component calls these from inside its own guarded entries.
    ClientSocket1.OnConnecting = [this] { ClientSocket1Connecting(); };
    ClientSocket1.OnConnect = [this] { ClientSocket1Connect(); };
    ClientSocket1.OnDisconnect = [this] { ClientSocket1Disconnect(); };
    ClientSocket1.OnRead = [this] { ClientSocket1Read(); };
    ClientSocket1.OnError = [this](gateway::TErrorEvent event, int &code) { ClientSocket1Error(event, code); };
    ClientSocket1.OnUnsent = [this](qsizetype bytes) {
        // They were counted as sent when they were handed over.
        m_traffic.sent -= bytes;
        AppendSendLog(unsentNotice(bytes));
    };
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    // The last status panel reaches to the bar's right end, as the bar follows the window.
    exceptions::guarded([&] {
        if (watched == ui->StatusBar1 && event->type() == QEvent::Resize) {
            QLabel *last = ui->StatusPanel4;
            last->resize(qMax(0, ui->StatusBar1->width() - last->x()), last->height());
        }
    });
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::SetStatusText(int panel, const QString &text)
{
    QLabel *const panels[] = {ui->StatusPanel0, ui->StatusPanel1, ui->StatusPanel2, ui->StatusPanel3,
                              ui->StatusPanel4};
    panels[panel]->setText(text);
}

void TForm1::AppendSendLog(const QString &text, QByteArrayView bytes)
{
    ui->Memo1->appendVisible(text, QDateTime::currentMSecsSinceEpoch(), std::nullopt, bytes);
}

void TForm1::AppendReceiveLog(const QString &text, std::optional<qint64> replyNs, QByteArrayView bytes)
{
    ui->Memo2->appendVisible(text, QDateTime::currentMSecsSinceEpoch(), replyNs, bytes);
}

void TForm1::ReplaceStartTexts(const std::optional<QString> &host, const std::optional<QString> &port)
{
    if (host)
        ui->Edit1->setText(*host);
    if (port)
        ui->Edit2->setText(*port);
}

void TForm1::sendAndLog(const QString &text)
{
    // A failing send throws: the command then gets no line in the send log. The bytes are
    // encoded here, as the socket's SendText would, so that the log keeps what went out; without
    // a connection nothing does.
    const bool sending = ClientSocket1.Connected() && !text.isEmpty();
    if (sending)
        gateway::Codec::system().encode(text, m_sendBytes);
    else
        m_sendBytes.clear();
    if (sending)
        m_lastSentNs = monotonicNs();
    ClientSocket1.SendBytes(m_sendBytes);
    m_traffic.sent += m_sendBytes.size();
    AppendSendLog(text, m_sendBytes);
}

void TForm1::press(Command command, const QLineEdit *first, const QLineEdit *second)
{
    if (commands::showsNumber(command))
        SetStatusText(3, QString::number(PacketSeq.value()));
    QStringList fields;
    for (const QLineEdit *edit : {first, second}) {
        if (edit)
            fields << edit->text();
    }
    sendAndLog(commands::compose(command, PacketSeq, fields));
}

void TForm1::Button1Click()
{
    ClientSocket1.SetHost(ui->Edit1->text());
    ClientSocket1.SetPort(gateway::StrToInt(ui->Edit2->text()));
    ClientSocket1.SetActive(false);
    try {
        ClientSocket1.SetActive(true);
    } catch (const exceptions::Exception &e) {
        app::ShowMessage(QStringLiteral("连接失败！") + e.Message());
    }
}

void TForm1::Button2Click()
{
    ClientSocket1.SetActive(false);
    ClientSocket1.Close();
}

void TForm1::ClientSocket1Connecting()
{
    SetStatusText(1, QStringLiteral("Connecting... "));
}

void TForm1::ClientSocket1Connect()
{
    SetStatusText(1, QStringLiteral("Connect OK! "));
    // Reply times and the traffic count from what this connection sent.
    m_lastSentNs.reset();
    m_traffic = {};
}

void TForm1::ClientSocket1Disconnect()
{
    // A character cut off by the end of the connection is still shown, as replacement marks.
    const QString incomplete = ClientSocket1.TakeIncompleteText();
    if (!incomplete.isEmpty())
        AppendReceiveLog(incomplete);
    SetStatusText(1, QStringLiteral("DisConnected!"));
}

void TForm1::ClientSocket1Error(gateway::TErrorEvent, int &)
{
    SetStatusText(1, QStringLiteral("Connect to Server failed!"));
}

void TForm1::ClientSocket1Read()
{
    const qint64 arrived = monotonicNs();
    std::optional<qint64> replyNs;
    if (m_lastSentNs)
        replyNs = arrived - *m_lastSentNs;
    QByteArrayView bytes;
    const QString text = ClientSocket1.ReceiveText(bytes);
    m_traffic.received += bytes.size();
    AppendReceiveLog(text, replyNs, bytes);
}

void TForm1::Button3Click() { press(Command::HostTest); }
void TForm1::Button20Click() { sendAndLog(ui->Edit12->text()); }

void TForm1::Button5Click() { press(Command::RadioLearn); }
void TForm1::Button6Click() { press(Command::RadioReplay); }
void TForm1::Button4Click() { press(Command::Pt2262Send, ui->Edit13); }
void TForm1::Button23Click() { press(Command::Pt1527Send, ui->Edit3); }

void TForm1::Button7Click() { press(Command::ZigbeeNetworkWrite, ui->Edit4); }
void TForm1::Button8Click() { press(Command::ZigbeeNetworkSend); }
void TForm1::Button10Click() { press(Command::LightRow1On, ui->Edit5); }
void TForm1::Button11Click() { press(Command::LightRow1Off, ui->Edit5); }
void TForm1::Button12Click() { press(Command::LightRead, ui->Edit5); }
void TForm1::Button9Click() { press(Command::LightRow2On, ui->Edit14); }
void TForm1::Button24Click() { press(Command::LightRow2Off, ui->Edit14); }
void TForm1::Button25Click() { press(Command::LightRead, ui->Edit14); }
void TForm1::Button26Click() { press(Command::LightRow3On, ui->Edit15); }
void TForm1::Button27Click() { press(Command::LightRow3Off, ui->Edit15); }
void TForm1::Button28Click() { press(Command::LightRead, ui->Edit15); }
void TForm1::Button13Click() { press(Command::CurtainMove, ui->Edit6, ui->Edit10); }
void TForm1::Button18Click() { press(Command::CurtainRead, ui->Edit6); }
void TForm1::Button14Click() { press(Command::DimmerSet, ui->Edit7, ui->Edit11); }
void TForm1::Button19Click() { press(Command::DimmerRead, ui->Edit7); }
void TForm1::Button15Click() { press(Command::InfraredConfigure, ui->Edit8, ui->Edit9); }
void TForm1::Button16Click() { press(Command::InfraredLearnKey, ui->Edit8, ui->Edit9); }
void TForm1::Button17Click() { press(Command::InfraredSendKey, ui->Edit8, ui->Edit9); }

void TForm1::Button21Click()
{
    ui->Memo2->clear();
}

void TForm1::Button22Click()
{
    ui->Memo1->clear();
}

void TForm1::TrackBar1Change()
{
    ui->Edit10->setText(QString::number(ui->TrackBar1->value()));
}

void TForm1::TrackBar2Change()
{
    ui->Edit11->setText(QString::number(ui->TrackBar2->value()));
}

void TForm1::N1Click()
{
    close();
}
