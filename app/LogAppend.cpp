#include "LogAppend.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace app {

namespace {

// Whether the log shows c as something else: a line break, a picture or a replacement.
bool shownOtherwise(char16_t c)
{
    return (c < 0x20 && c != u'\t' && c != u'\n') || c == 0x7F || c == 0xFDD0 || c == 0xFDD1;
}

// Appends text to out as the log shows it. Gateway replies are mostly plain text, so runs
// that need no change are copied in one go.
void appendVisible(QString &out, QStringView text)
{
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (!shownOtherwise(c))
            continue;
        out += text.sliced(runStart, i - runStart);
        runStart = i + 1;
        if (c == u'\r') {
            // Before an LF the CR adds nothing: the LF ends the line.
            if (i + 1 == text.size() || text[i + 1] != u'\n')
                out += u'\n';
        } else if (c == 0x7F) {
            out += QChar(char16_t(0x2421));
        } else if (c == 0xFDD0 || c == 0xFDD1) {
            // The text document takes these two noncharacters for frame marks and drops them.
            out += QChar::ReplacementCharacter;
        } else {
            out += QChar(char16_t(0x2400 + c));
        }
    }
    out += text.sliced(runStart);
}

} // namespace

QString visibleLogText(QStringView text)
{
    QString shown;
    shown.reserve(text.size());
    appendVisible(shown, text);
    return shown;
}

namespace {

// Lets a log and its scroll bar repaint at most once a frame. Lines that arrive one read at a
// time would otherwise repaint the text, the bar's range and value (and, behind the bar, the
// group box) on every read: far more often than a screen can show, and at far more cost than
// the appends themselves. The text and the bar's state are always current; only painting waits.
class FrameLimiter : public QObject
{
public:
    static constexpr int frameMs = 16;

    explicit FrameLimiter(QPlainTextEdit &log) : QObject(&log), m_log(log)
    {
        setObjectName(name());
        // The bar paints on a background of its own, the colour the group box would paint
        // there: a repaint of the bar then stops at its container instead of repainting the
        // group box behind it.
        if (QWidget *container = m_log.verticalScrollBar()->parentWidget(); container && container != &m_log)
            container->setAutoFillBackground(true);
        m_frame.setSingleShot(true);
        m_frame.setTimerType(Qt::PreciseTimer);
        connect(&m_frame, &QTimer::timeout, this, [this] { release(); });
    }

    // Called before each change, so that a held change marks nothing for painting.
    static void aboutToChange(QPlainTextEdit &log)
    {
        // Found by name: the class has no meta-object of its own for findChild to tell it by.
        auto *limiter = static_cast<FrameLimiter *>(log.findChild<QObject *>(name(), Qt::FindDirectChildrenOnly));
        if (!limiter)
            limiter = new FrameLimiter(log);
        limiter->hold();
    }

private:
    static QString name() { return QStringLiteral("logFrameLimiter"); }

    // A change a frame or more after the last paint is painted as usual; one that comes
    // sooner waits, with every change after it, until a frame has passed since that paint.
    void hold()
    {
        if (m_frame.isActive())
            return;
        const qint64 since = m_lastPaint.isValid() ? m_lastPaint.elapsed() : frameMs;
        if (since >= frameMs) {
            m_lastPaint.start();
            return;
        }
        setHeld(true);
        m_frame.start(int(frameMs - since));
    }

    void release()
    {
        setHeld(false);
        m_lastPaint.start();
    }

    void setHeld(bool held)
    {
        m_log.viewport()->setUpdatesEnabled(!held);
        m_log.verticalScrollBar()->setUpdatesEnabled(!held);
    }

    QPlainTextEdit &m_log;
    QTimer m_frame;
    QElapsedTimer m_lastPaint;
};

} // namespace

void appendLine(QPlainTextEdit &log, const QString &text)
{
    FrameLimiter::aboutToChange(log);
    QTextDocument &document = *log.document();
    // The last block is empty exactly when the log is empty or ends with a line break.
    const bool lineOpen = document.lastBlock().length() > 1;
    const bool plain = std::none_of(text.cbegin(), text.cend(), [](QChar c) { return shownOtherwise(c.unicode()); });

    // One edit block: the log lays out and repaints once for the whole line. Line breaks go in
    // as blocks, so plain text, the usual case, is inserted without a copy.
    QTextCursor end(&document);
    end.movePosition(QTextCursor::End);
    end.beginEditBlock();
    if (lineOpen)
        end.insertBlock();
    end.insertText(plain ? text : visibleLogText(text));
    if (!lineOpen || text.isEmpty())
        end.insertBlock();
    end.endEditBlock();

    QScrollBar &bar = *log.verticalScrollBar();
    bar.setValue(bar.maximum());
}

} // namespace app
