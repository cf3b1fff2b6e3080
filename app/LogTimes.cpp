/*
 * Stores a time with each line of a text document, formats times and paints them in a margin
 * beside the text. LineTimes writes a time as an offset from the first one stamped, or as an
 * attached object when the offset does not fit, and reads it back in that order. Both formatters
 * join a cached date, hour and minute to seconds worked out by arithmetic. The gutter keeps no
 * times: each paint asks its callback for the lines in the strip.
 */
#include "LogTimes.h"

#include "exceptions/Guard.h"

#include <QDateTime>
#include <QPaintEvent>
#include <QPainter>
#include <QTextBlock>

#include <iterator>
#include <limits>

namespace app {

namespace {

class KeptTime : public QTextBlockUserData
{
public:
    explicit KeptTime(qint64 when) : when(when) {}
    const qint64 when;
};

constexpr int padding = 3;

} // namespace

void LineTimes::stamp(QTextBlock line, const QTextBlock &last, qint64 when)
{
    if (!m_baseSet) {
        m_base = when;
        m_baseSet = true;
    }
    const qint64 offset = when - m_base;
    const bool inState = offset >= 0 && offset <= std::numeric_limits<int>::max();
    for (; line.isValid(); line = line.next()) {
        if (inState) {
            line.setUserState(int(offset));
            if (line.userData())
                line.setUserData(nullptr);
        } else {
            line.setUserState(-1);
            // One object for each line, because the document takes ownership and deletes it with
            // its line. The state of -1 makes of() look for it.
            line.setUserData(new KeptTime(when));
        }
        if (line == last)
            break;
    }
    // Both places are cleared, so that of() finds no time for the open line until it is stamped
    // itself.
    if (QTextBlock open = last.next(); open.isValid()) {
        open.setUserState(-1);
        if (open.userData())
            open.setUserData(nullptr);
    }
}

std::optional<qint64> LineTimes::of(const QTextBlock &line) const
{
    if (const int state = line.userState(); state >= 0 && m_baseSet)
        return m_base + state;
    if (const auto *kept = dynamic_cast<const KeptTime *>(line.userData()))
        return kept->when;
    return std::nullopt;
}

namespace {

constexpr qint64 msPerMinute = 60000;

qint64 minuteOf(qint64 when)
{
    // Rounds down before the epoch too, where plain division would round towards zero: -1 gives
    // minute -1, as does -60000. The remainder in appendSeconds is therefore never negative.
    return when >= 0 ? when / msPerMinute : -((-when + msPerMinute - 1) / msPerMinute);
}

// The local date and time to the minute ("yyyy-MM-dd HH:mm:") of the minute when falls in, or
// nothing when the local time is not a whole number of minutes from UTC then. Converting to
// local time and formatting it was most of what a gutter or a capture paid for a line's time;
// the offset from UTC changes on a minute's boundary, so one conversion serves a minute.
const QString *localMinute(qint64 when)
{
    struct Minute
    {
        qint64 minute = std::numeric_limits<qint64>::min();
        QString text;
        bool whole = false;
    };
    // One cache for each thread, so no lock is needed. The pointer returned leads into it, and its
    // text changes with the thread's next call for another minute: use it before calling again.
    thread_local Minute cached;
    const qint64 minute = minuteOf(when);
    if (minute != cached.minute) {
        const QDateTime start = QDateTime::fromMSecsSinceEpoch(minute * msPerMinute);
        cached.minute = minute;
        // With an offset such as 19 minutes 32 seconds, a minute counted from the epoch starts in
        // the middle of a local one, and the cached text would not fit all of it.
        cached.whole = start.offsetFromUtc() % 60 == 0 && start.time().second() == 0;
        cached.text = start.toString(QStringLiteral("yyyy-MM-dd HH:mm:"));
    }
    return cached.whole ? &cached.text : nullptr;
}

// "ss.zzz" of when, within its minute.
void appendSeconds(QString &text, qint64 when)
{
    // For 61005 this is 1005, written as "01.005".
    const int inMinute = int(when - minuteOf(when) * msPerMinute);
    const int seconds = inMinute / 1000;
    const int ms = inMinute % 1000;
    const char16_t digits[] = {char16_t(u'0' + seconds / 10), char16_t(u'0' + seconds % 10), u'.',
                               char16_t(u'0' + ms / 100), char16_t(u'0' + ms / 10 % 10), char16_t(u'0' + ms % 10)};
    text.append(reinterpret_cast<const QChar *>(digits), qsizetype(std::size(digits)));
}

} // namespace

QString timeOfDay(qint64 when)
{
    const QString *minute = localMinute(when);
    if (!minute)
        return QDateTime::fromMSecsSinceEpoch(when).time().toString(QStringLiteral("HH:mm:ss.zzz"));
    // "HH:mm:" of "yyyy-MM-dd HH:mm:".
    QString text;
    text.reserve(12);
    // Skips the ten characters of the date and the space after it.
    text.append(QStringView(*minute).sliced(11));
    appendSeconds(text, when);
    return text;
}

QString dateAndTime(qint64 when)
{
    const QString *minute = localMinute(when);
    if (!minute)
        return QDateTime::fromMSecsSinceEpoch(when).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    QString text;
    text.reserve(23);
    text.append(*minute);
    appendSeconds(text, when);
    return text;
}

TimeGutter::TimeGutter(QWidget *parent, VisibleLines lines) : QWidget(parent), m_lines(std::move(lines))
{
    setAccessibleName(tr("Line times"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
}

int TimeGutter::preferredWidth() const
{
    // Measured with zeros in place of a real time, so the width does not change as the times do.
    return fontMetrics().horizontalAdvance(QStringLiteral("00:00:00.000")) + 2 * padding;
}

void TimeGutter::followText(const QRect &area, int dy)
{
    // Scrolling moves the pixels already drawn and leaves just the uncovered strip to paint.
    // Otherwise the height of area is used across the gutter's full width, as its x range belongs
    // to the text.
    if (dy != 0)
        scroll(0, dy);
    else
        update(0, area.y(), width(), area.height());
}

void TimeGutter::paintEvent(QPaintEvent *event)
{
    exceptions::guarded([&] {
        QPainter painter(this);
        const QRect area = event->rect();
        painter.fillRect(area, palette().color(QPalette::Window));
        painter.setPen(palette().color(QPalette::PlaceholderText));
        const int textWidth = width() - padding;
        const int lineHeight = fontMetrics().height();
        m_lines(area.top(), area.bottom(), [&](const VisibleLine &line) {
            painter.drawText(QRect(0, line.top, textWidth, lineHeight), Qt::AlignRight | Qt::AlignVCenter,
                             timeOfDay(line.time));
        });
    });
}

} // namespace app
