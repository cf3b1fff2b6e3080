#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace gateway {

// Bytes given to send that the socket has not taken yet, in order. Taking a front part leaves
// the rest where it is, so a queue drained in small pieces is not copied again and again; once
// more than half is taken, the rest moves to the front, so a queue that never quite drains (a
// slow gateway and steady commands) does not keep every byte it ever held. Each byte moves at
// most as often as the queue halves, which keeps the cost linear.
class SendQueue
{
public:
    bool isEmpty() const { return size() == 0; }
    qsizetype size() const { return m_bytes.size() - m_taken; }
    QByteArrayView front() const { return QByteArrayView(m_bytes).sliced(m_taken); }

    void append(QByteArrayView bytes) { m_bytes.append(bytes); }
    // The socket took count bytes from the front.
    void take(qsizetype count)
    {
        m_taken += count;
        if (m_taken == m_bytes.size()) {
            clear();
        } else if (m_taken > m_bytes.size() / 2) {
            m_bytes.remove(0, m_taken);
            m_taken = 0;
        }
    }
    // Forgets every byte; returns how many there were.
    qsizetype clear()
    {
        const qsizetype dropped = size();
        m_bytes.clear();
        m_taken = 0;
        return dropped;
    }

private:
    QByteArray m_bytes;
    qsizetype m_taken = 0;
};

} // namespace gateway
