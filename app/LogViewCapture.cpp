// Capture to a file wired to the log: the lines added handed on, started, stopped, failures told.
#include "LogView.h"

#include "LogCapture.h"
#include "LogSave.h"

#include "exceptions/Exceptions.h"
#include "exceptions/Guard.h"

#include <QByteArray>

namespace app {

// Each line starts with its date and time; while reply times are shown, its reply time follows
// (an empty field for a line without), as the gutter shows it.
void LogView::captureLines(QStringView lines, qint64 when, std::optional<qint64> replyNs)
{
    QByteArray stamp = dateAndTime(when).toUtf8() + '\t';
    if (replyTimesShown()) {
        if (replyNs)
            stamp += replyTimeText(*replyNs).toUtf8();
        stamp += '\t';
    }
    m_capture->add(stamp, lines);
}

void LogView::startCapture(const QString &path)
{
    auto capture = std::make_unique<LogCapture>(path);
    std::swap(m_capture, capture);
    if (capture) {
        if (auto failure = capture->finish(LogCapture::Sync::Later))
            reportCaptureFailure(QStringLiteral("%1: %2").arg(capture->path(), failure->reason), failure->linesLost);
    }
}

bool LogView::capturing() const
{
    return m_capture && !m_capture->stopped();
}

void LogView::stopCapture()
{
    if (!m_capture)
        return;
    std::unique_ptr<LogCapture> capture = std::move(m_capture);
    if (auto failure = capture->finish(LogCapture::Sync::Later))
        reportCaptureFailure(QStringLiteral("%1: %2").arg(capture->path(), failure->reason), failure->linesLost);
}

void LogView::toggleCapture()
{
    if (capturing()) {
        stopCapture();
        return;
    }
    const QString path = chooseFile(window(), tr("Capture to File (an existing file is appended to)"), FileUse::AppendTo);
    if (!path.isEmpty())
        startCapture(path);
}

void LogView::reportCaptureFailure(const QString &reason, qsizetype linesLost)
{
    // Told after the append that found it has finished, so that the append's caller goes on.
    const QString message =
        linesLost == 0 ? QStringLiteral("Capture stopped, %1").arg(reason)
                       : QStringLiteral("Capture stopped, %1; %2 not written whole")
                             .arg(reason, linesLost == 1 ? QStringLiteral("1 line") : QStringLiteral("%1 lines").arg(linesLost));
    exceptions::postGuarded(this, [message] { throw exceptions::Exception(message); });
}

} // namespace app
