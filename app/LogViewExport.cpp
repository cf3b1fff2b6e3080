// The log as a file keeps it, and Save As.
#include "LogView.h"

#include "LogCapture.h"
#include "LogSave.h"

#include <QTextBlock>
#include <QTextDocument>

namespace app {

QByteArray LogView::fileContents() const
{
    const QTextDocument &doc = *document();
    QString text;
    const Gutter gutter = gutterShown();
    if (gutter == Gutter::None) {
        // The raw text keeps what the log shows (a no-break space stays one); only the
        // document's own line and paragraph separators become LF.
        text = doc.toRawText();
        for (QChar &c : text) {
            if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
                c = u'\n';
        }
        // An appended line is followed by a break already; a line typed at the end may not be.
        if (!text.isEmpty() && !text.endsWith(u'\n'))
            text += u'\n';
        return text.toUtf8();
    }
    const QTextBlock last = doc.lastBlock();
    for (QTextBlock line = doc.firstBlock(); line.isValid(); line = line.next()) {
        if (line == last && line.length() <= 1)
            break;
        if (gutter == Gutter::Times) {
            if (const auto when = m_chunks.timeOf(line))
                text += dateAndTime(*when);
        } else if (const auto reply = m_chunks.replyOf(line)) {
            text += replyTimeText(*reply);
        }
        text += u'\t';
        QString shown = line.text();
        // A line break typed inside a line starts a line of the file with an empty time.
        shown.replace(QChar::LineSeparator, QStringLiteral("\n\t"));
        text += shown;
        text += u'\n';
    }
    return text.toUtf8();
}

void LogView::saveAs()
{
    const QString path = chooseFile(window(), tr("Save As"), FileUse::Replace);
    if (path.isEmpty())
        return;
    // A capture into the file being replaced, this log's or the other's, writes what waits into
    // it first (the old file goes with them), then goes on at the end of the new one.
    const std::vector<LogCapture *> captures = LogCapture::writingTo(path);
    for (LogCapture *capture : captures) {
        if (auto failure = capture->flush())
            reportCaptureFailure(QStringLiteral("%1: %2").arg(capture->path(), failure->reason), failure->linesLost);
    }
    saveFile(path, fileContents());
    for (LogCapture *capture : captures) {
        if (auto reason = capture->reopen())
            reportCaptureFailure(QStringLiteral("%1: %2").arg(capture->path(), *reason), 0);
    }
}

} // namespace app
