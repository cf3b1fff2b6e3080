// Show Bytes wired to the log: the window opened beside the console's, and the bytes of the lines
// selected, or of the line at the cursor, shown in it as the selection changes.
#include "LogView.h"

#include "BytesWindow.h"
#include "LogTimes.h"

#include "exceptions/Guard.h"

#include <QLocale>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>

namespace app {

namespace {

// The words of a chunk's heading, looked up once for all the chunks shown.
struct HeadingWords
{
    QString way;
    QString oneByte;
    QString bytes;
    QString reply;
};

void appendHeading(QString &out, const LineChunks &chunks, qint64 chunk, const HeadingWords &words)
{
    const qint64 size = chunks.sizeOf(chunk);
    out += dateAndTime(chunks.timeOf(chunk));
    out += QStringLiteral("  ");
    out += words.way;
    out += QStringLiteral("  ");
    out += size == 1 ? words.oneByte : words.bytes.arg(size);
    if (const auto reply = chunks.replyOf(chunk)) {
        out += QStringLiteral("  ");
        out += words.reply.arg(replyTimeText(*reply));
    }
    out += u'\n';
}

} // namespace

void LogView::setBytesShown(bool shown)
{
    if (!shown) {
        if (m_bytes)
            m_bytes->close();
        return;
    }
    if (!m_bytes) {
        const QString title = m_direction == Direction::Sent ? tr("Bytes — Send log") : tr("Bytes — Receive log");
        // A window of its own, kept above the console's and going with the log.
        m_bytes = new BytesWindow(this, title, m_traffic);
        m_bytesFollow.setSingleShot(true);
        m_bytesFollow.setInterval(frameMs);
        exceptions::connectGuarded(&m_bytesFollow, &QTimer::timeout, this, [this] { followSelection(); });
        const auto changed = [this] {
            if (bytesShown() && !m_bytesFollow.isActive())
                m_bytesFollow.start();
        };
        exceptions::connectGuarded(this, &QPlainTextEdit::selectionChanged, this, changed);
        exceptions::connectGuarded(this, &QPlainTextEdit::cursorPositionChanged, this, changed);
        const QWidget *console = window();
        if (const QScreen *screen = console->screen(); screen && console != this)
            m_bytes->move(BytesWindow::besidePosition(console->frameGeometry(), m_bytes->frameGeometry().size(),
                                                      screen->availableGeometry()));
    }
    followSelection();
    m_bytes->show();
    m_bytes->raise();
    m_bytes->activateWindow();
}

BytesWindow *LogView::bytesWindow() const
{
    return m_bytes;
}

bool LogView::bytesShown() const
{
    return m_bytes && m_bytes->isVisible();
}

void LogView::followSelection()
{
    m_bytesFollow.stop();
    if (!m_bytes)
        return;
    const auto [dump, note] = selectedBytes();
    m_bytes->setDump(dump, note);
}

std::pair<QString, QString> LogView::selectedBytes() const
{
    const QTextDocument &doc = *document();
    const QTextCursor cursor = textCursor();
    QTextBlock first = doc.findBlock(cursor.selectionStart());
    QTextBlock last = doc.findBlock(cursor.selectionEnd());
    // A selection that ends at the start of a line holds that line's break before it, not the line.
    if (cursor.hasSelection() && last != first && cursor.selectionEnd() == last.position())
        last = last.previous();
    // The cursor on the empty line after the last one stands for that last line.
    if (!cursor.hasSelection() && first == doc.lastBlock() && first.length() <= 1 && first.previous().isValid())
        first = last = first.previous();

    const HeadingWords words{m_direction == Direction::Sent ? tr("sent") : tr("received"), tr("1 byte"), tr("%1 bytes"),
                             tr("reply %1")};
    QString dump;
    qint64 chunksShown = 0;
    qint64 shownBytes = 0;
    qint64 previous = -1;
    bool cut = false;
    for (QTextBlock line = first; line.isValid(); line = line.next()) {
        const qint64 chunk = m_chunks.chunkOf(line);
        if (chunk >= 0 && chunk != previous) {
            previous = chunk;
            if (chunksShown == bytesShownChunks || shownBytes >= bytesShownBytes) {
                cut = true;
                break;
            }
            if (chunksShown > 0)
                dump += u'\n';
            appendHeading(dump, m_chunks, chunk, words);
            const qint64 most = bytesShownBytes - shownBytes;
            const QByteArray bytes = m_chunks.bytesOf(chunk, most);
            appendHexRows(dump, bytes);
            shownBytes += bytes.size();
            ++chunksShown;
            if (bytes.size() < m_chunks.sizeOf(chunk)) {
                cut = true;
                break;
            }
        }
        if (line == last)
            break;
    }
    const int lines = last.blockNumber() - first.blockNumber() + 1;
    QString note;
    if (cut) {
        const QLocale locale;
        note = tr("Only part is shown: the first %1 chunks (%2 bytes) of the %3 lines selected. At most %4 chunks "
                  "or %5 bytes are shown at once.")
                   .arg(locale.toString(chunksShown), locale.toString(shownBytes), locale.toString(lines),
                        locale.toString(bytesShownChunks), locale.toString(bytesShownBytes));
    } else if (doc.isEmpty()) {
        note = tr("The log is empty.");
    } else if (chunksShown == 0) {
        note = lines == 1 ? tr("This line has no bytes: it was typed, or nothing went out for it.")
                          : tr("These lines have no bytes: they were typed, or nothing went out for them.");
    }
    return {dump, note};
}

} // namespace app
