#include "LogAppend.h"

#include "exceptions/Guard.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

// The only way to free a line's layout without removing the line.
#include <QtGui/private/qtextdocument_p.h>

namespace app {

namespace {

// Whether the log shows c as something else: a line break, a picture or a replacement.
bool shownOtherwise(char16_t c)
{
    return (c < 0x20 && c != u'\t' && c != u'\n') || (c >= 0x7F && c <= 0x9F) || c == 0xFDD0 || c == 0xFDD1;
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
        } else if (c >= 0x80) {
            // C1 controls have no pictures: their code in hexadecimal, between single
            // guillemets, marks that gateway replies hardly ever hold.
            static constexpr char16_t hex[] = u"0123456789ABCDEF";
            out += u'\u2039';
            out += QChar(hex[c >> 4]);
            out += QChar(hex[c & 0xF]);
            out += u'\u203A';
        } else {
            out += QChar(char16_t(0x2400 + c));
        }
    }
    out += text.sliced(runStart);
}

// Brings a log up to date with its appends at most once a frame. Lines that arrive one read at
// a time would otherwise lay out the last lines, set the scroll bar's range and value and
// repaint the text and the bar on every read: far more often than a screen can show, and at
// far more cost than the appends themselves. The text is always complete; only the view of it
// (scroll bar, the end shown, painting) waits for the frame.
class LogFrame : public QObject
{
public:
    static constexpr int frameMs = 16;

    explicit LogFrame(QPlainTextEdit &log) : QObject(&log), m_log(log)
    {
        setObjectName(name());
        m_frame.setSingleShot(true);
        m_frame.setTimerType(Qt::PreciseTimer);
        exceptions::connectGuarded(&m_frame, &QTimer::timeout, this, [this] { show(); });
        // The bar paints on a background of its own, the colour the group box would paint
        // there: a repaint of the bar then stops at its container instead of repainting the
        // group box behind it.
        if (QWidget *container = m_log.verticalScrollBar()->parentWidget(); container && container != &m_log)
            container->setAutoFillBackground(true);
    }

    static LogFrame &of(QPlainTextEdit &log)
    {
        // Found by name: the class has no meta-object of its own for findChild to tell it by.
        auto *frame = static_cast<LogFrame *>(log.findChild<QObject *>(name(), Qt::FindDirectChildrenOnly));
        return frame ? *frame : *new LogFrame(log);
    }

    // After an append made without telling the view: the first one a frame or more after the
    // last update is shown at once, later ones when a frame has passed since that update.
    void changed()
    {
        if (m_frame.isActive())
            return;
        const qint64 since = m_lastShown.isValid() ? m_lastShown.elapsed() : frameMs;
        if (since >= frameMs)
            show();
        else
            m_frame.start(int(frameMs - since));
    }

private:
    static QString name() { return QStringLiteral("logFrame"); }

    // What the view would have done after each append, done once for all of them: the range of
    // the bar from the document's size, the end shown, the text repainted.
    void show()
    {
        m_frame.stop();
        m_lastShown.start();
        QAbstractTextDocumentLayout &layout = *m_log.document()->documentLayout();
        emit layout.documentSizeChanged(layout.documentSize());
        QScrollBar &bar = *m_log.verticalScrollBar();
        bar.setValue(bar.maximum());
        m_log.viewport()->update();
        // Painting and placing the cursor lay out the lines of a screen or so above the view
        // again, so those keep their layouts. The bar counts in lines, a page being a screen.
        const int keptLines = 3 * bar.pageStep();
        releaseLayoutsAbove(m_log.document()->findBlockByLineNumber(qMax(0, bar.value() - keptLines)).blockNumber());
    }

    // A line that has been shown keeps its layout (a text engine and its line data, about
    // 350 bytes) as long as the line exists: over a long run of short replies that is more than
    // the lines themselves. The lines the view has followed past let theirs go; the text
    // document makes a layout again when a line is shown or edited. The line holding the
    // cursor keeps its own, with any text an input method is composing there.
    void releaseLayoutsAbove(int end)
    {
        QTextDocument &document = *m_log.document();
        // Lines removed or the view moved back: start again from there.
        m_releasedUpTo = qMin(m_releasedUpTo, end);
        const QTextDocumentPrivate &text = *QTextDocumentPrivate::get(&document);
        const int cursorLine = m_log.textCursor().blockNumber();
        QTextBlock line = document.findBlockByNumber(m_releasedUpTo);
        for (int number = m_releasedUpTo; number < end && line.isValid(); ++number, line = line.next()) {
            const QTextBlockData &data = *text.blockMap().fragment(line.fragmentIndex());
            if (number != cursorLine) {
                delete data.layout;
                data.layout = nullptr;
            }
        }
        m_releasedUpTo = end;
    }

    QPlainTextEdit &m_log;
    QTimer m_frame;
    QElapsedTimer m_lastShown;
    int m_releasedUpTo = 0; // lines above this one have let their layouts go
};

} // namespace

void appendLine(QPlainTextEdit &log, const QString &text)
{
    QTextDocument &document = *log.document();
    // The last block is empty exactly when the log is empty or ends with a line break.
    const bool lineOpen = document.lastBlock().length() > 1;

    // The line and its breaks go in as one insertion: each separate call looks up the end, the
    // block and the formats in the document's trees again, and those lookups are what grows
    // with the log's length.
    QString line;
    line.reserve(text.size() + 2);
    if (lineOpen)
        line += u'\n';
    appendVisible(line, text);
    if (!lineOpen || text.isEmpty())
        line += u'\n';

    {
        // One edit block, and the view not told: the log is laid out, scrolled and repainted for
        // all the appends of a frame at once. The view must hear again before it is brought up
        // to date, which may happen at once below.
        const QSignalBlocker quiet(document.documentLayout());
        QTextCursor end(&document);
        // Placed inside the edit block: outside it, placing a cursor lays out its line to find its x.
        end.beginEditBlock();
        end.setPosition(document.characterCount() - 1);
        // The log's text has the document's default format throughout; given, it needs no lookup.
        end.insertText(line, QTextCharFormat());
        end.endEditBlock();
    }
    LogFrame::of(log).changed();
}

} // namespace app
