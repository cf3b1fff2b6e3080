#include "LogAppend.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>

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

} // namespace

QString visibleLogText(QStringView text)
{
    QString shown;
    shown.reserve(text.size());
    appendVisible(shown, text);
    return shown;
}

namespace {

// Lets a log repaint at most once a frame. A flood appends far more often than a screen can
// show, and painting every append would cost more than the appends themselves; the text is
// all there either way, and the last state is painted when the frame ends.
class FrameLimiter : public QObject
{
public:
    explicit FrameLimiter(QWidget *viewport) : QObject(viewport), m_viewport(viewport)
    {
        m_frame.setSingleShot(true);
        m_frame.setInterval(16);
        connect(&m_frame, &QTimer::timeout, this, [this] { m_viewport->setUpdatesEnabled(true); });
    }

    static void changed(QWidget *viewport)
    {
        auto *limiter = viewport->findChild<FrameLimiter *>(QString(), Qt::FindDirectChildrenOnly);
        if (!limiter)
            limiter = new FrameLimiter(viewport);
        limiter->holdRepaints();
    }

private:
    // The first change of a frame is painted as usual; later ones wait for the frame's end.
    void holdRepaints()
    {
        if (m_frame.isActive())
            m_viewport->setUpdatesEnabled(false);
        else
            m_frame.start();
    }

    QWidget *m_viewport;
    QTimer m_frame;
};

} // namespace

void appendLine(QPlainTextEdit &log, const QString &text)
{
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
    FrameLimiter::changed(log.viewport());
}

} // namespace app
