#include "LookupRelay.h"

#include "exceptions/Guard.h"

#include <mutex>

namespace gateway {

// Lookups finish on worker threads, possibly after the relay is gone. They post their answer
// through this box, which the relay empties when it is destroyed.
struct LookupRelay::Mailbox
{
    std::mutex mutex;
    LookupRelay *relay = nullptr;
    QObject *context = nullptr;
};

LookupRelay::LookupRelay(QObject *context, Answer answer, CannotBegin cannotBegin)
    : m_answer(std::move(answer)), m_cannotBegin(std::move(cannotBegin)),
      m_mailbox(std::make_shared<Mailbox>())
{
    m_mailbox->relay = this;
    m_mailbox->context = context;
}

LookupRelay::~LookupRelay()
{
    std::lock_guard lock(m_mailbox->mutex);
    m_mailbox->relay = nullptr;
}

int LookupRelay::request(const QString &host)
{
    m_host = host;
    ++m_id;
    m_pending = true;
    m_started = false;
    return m_inFlight < maxInFlight ? start() : 0;
}

void LookupRelay::cancel()
{
    if (m_pending) {
        m_pending = false;
        ++m_id;
    }
}

int LookupRelay::start()
{
    ++m_inFlight;
    m_started = true;
    const int error = m_resolver(m_host, [box = m_mailbox, id = m_id](LookupResult result) {
        std::lock_guard lock(box->mutex);
        if (!box->relay)
            return;
        // Checked again on the owner's thread: the relay may go while the answer is queued.
        exceptions::postGuarded(box->context, [box, id, result = std::move(result)] {
            if (LookupRelay *relay = box->relay)
                relay->finished(id, result);
        });
    });
    if (error != 0) {
        --m_inFlight;
        m_pending = false;
    }
    return error;
}

void LookupRelay::finished(quint64 id, const LookupResult &result)
{
    --m_inFlight;
    if (!m_pending)
        return;
    if (id == m_id) {
        m_pending = false;
        m_answer(result);
        return;
    }
    // The answer to an abandoned request: the current one may have waited for its turn.
    if (!m_started) {
        if (const int error = start())
            m_cannotBegin(error);
    }
}

} // namespace gateway
