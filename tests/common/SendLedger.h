#pragma once

#include "FaultyCalls.h"

#include "link/ClientSocket.h"

#include <QMap>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>

#include <functional>

// What the console's send log claims went out on each socket made through a FaultyCalls: the
// commands logged while it was connected, less the bytes each unsent notice names, which are the
// end of what was given to the socket the notice closed. A test holds these claims against what
// the sends really handed to the kernel, and against what the gateway received.
class SendLedger
{
public:
    SendLedger(const QPlainTextEdit &log, gateway::TClientSocket &link, const FaultyCalls &calls)
        : m_log(log), m_link(link), m_calls(calls)
    {
        // The notice's line goes into the log inside this call, right after the socket's close.
        link.OnUnsent = [this, original = link.OnUnsent](qsizetype bytes) {
            m_unsent.append({m_calls.lastClosed(), bytes});
            original(bytes);
        };
    }

    // Presses a command button (anything that sends at most one logged line) and books its line.
    // Returns an empty text, or what is wrong with the log.
    QString press(const std::function<void()> &click)
    {
        if (QString wrong = settle(); !wrong.isEmpty())
            return wrong;
        const qsizetype socket = m_link.Connected() ? m_calls.sockets().size() - 1 : -1;
        click();
        const QStringList lines = newLines();
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QString wrong;
            if (bookNotice(lines[i], wrong)) {
                if (!wrong.isEmpty())
                    return wrong;
                continue;
            }
            if (i != lines.size() - 1)
                return QStringLiteral("a line after the command's own: %1").arg(lines[i + 1]);
            // The commands are ASCII, so their bytes are the same in every locale.
            if (socket >= 0)
                m_claimed[socket] += lines[i].toUtf8();
            m_commands << lines[i];
        }
        return {};
    }

    // Books the lines logged outside a press: only unsent notices may be among them.
    QString settle()
    {
        for (const QString &line : newLines()) {
            QString wrong;
            if (!bookNotice(line, wrong))
                return QStringLiteral("a line logged outside a press: %1").arg(line);
            if (!wrong.isEmpty())
                return wrong;
        }
        return {};
    }

    QByteArray claimed(qsizetype socket) const { return m_claimed.value(socket); }
    // Every command line logged, sent or not.
    const QStringList &commands() const { return m_commands; }
    // The byte counts of the unsent notices, in order.
    QList<qsizetype> notices() const
    {
        QList<qsizetype> counts;
        for (const auto &unsent : m_booked)
            counts << unsent.bytes;
        return counts;
    }

private:
    struct Unsent
    {
        qsizetype socket;
        qsizetype bytes;
    };

    QStringList newLines()
    {
        // The log always ends with an empty block: the line break after its last line.
        QStringList lines;
        const QTextDocument &document = *m_log.document();
        for (; m_lines < document.blockCount() - 1; ++m_lines)
            lines << document.findBlockByNumber(m_lines).text();
        return lines;
    }

    // False when line is no unsent notice; wrong tells how a notice disagrees with the link.
    bool bookNotice(const QString &line, QString &wrong)
    {
        static const QRegularExpression notice(
            QStringLiteral("^⚠ (\\d+) bytes? of earlier commands (?:were|was) not sent: the connection closed$"));
        const QRegularExpressionMatch match = notice.match(line);
        if (!match.hasMatch())
            return false;
        if (m_unsent.isEmpty()) {
            wrong = QStringLiteral("a notice the link did not report: %1").arg(line);
            return true;
        }
        const Unsent unsent = m_unsent.takeFirst();
        QByteArray &claimed = m_claimed[unsent.socket];
        if (match.captured(1).toLongLong() != unsent.bytes)
            wrong = QStringLiteral("the notice names %1 bytes, the link reported %2")
                        .arg(match.captured(1))
                        .arg(unsent.bytes);
        else if (unsent.bytes > claimed.size())
            wrong = QStringLiteral("%1 unsent bytes, but only %2 were given to the socket")
                        .arg(unsent.bytes)
                        .arg(claimed.size());
        claimed.chop(unsent.bytes);
        m_booked.append(unsent);
        return true;
    }

    const QPlainTextEdit &m_log;
    gateway::TClientSocket &m_link;
    const FaultyCalls &m_calls;
    int m_lines = 0;
    QList<Unsent> m_unsent;
    QList<Unsent> m_booked;
    QMap<qsizetype, QByteArray> m_claimed;
    QStringList m_commands;
};
