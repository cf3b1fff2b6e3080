#include "LogTimes.h"

#include "exceptions/Guard.h"

#include <QDateTime>
#include <QGlyphRun>
#include <QPaintEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextLayout>

#include <iterator>
#include <limits>

namespace app {

namespace {

constexpr int padding = 3;

} // namespace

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

QString replyTimeText(qint64 nanoseconds)
{
    const qint64 micros = (nanoseconds + 500) / 1000;
    return QStringLiteral("+%1.%2 ms").arg(micros / 1000).arg(micros % 1000, 3, 10, QLatin1Char('0'));
}

TimeGutter::TimeGutter(QWidget *parent, VisibleLines lines, Shows shows)
    : QWidget(parent), m_lines(std::move(lines)), m_shows(shows)
{
    setAccessibleName(shows == Shows::TimeOfDay ? tr("Line times") : tr("Reply times"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
}

int TimeGutter::preferredWidth() const
{
    // One width for both, which fits a reply time up to 100 seconds: switching between times and
    // reply times then leaves the text its width, and lays out no line again.
    const QFontMetrics metrics = fontMetrics();
    return qMax(metrics.horizontalAdvance(QStringLiteral("00:00:00.000")),
                metrics.horizontalAdvance(QStringLiteral("+00000.000 ms")))
           + 2 * padding;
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

const TimeGutter::Alphabet &TimeGutter::alphabet()
{
    if (m_alphabet)
        return *m_alphabet;
    Alphabet &made = m_alphabet.emplace();
    static const QString characters = QStringLiteral("0123456789:.");
    // Laid out for the gutter itself, so that the font's pixel size is the one its painter uses.
    QTextLayout layout(characters, font(), this);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    // One run of one glyph a character, or the font does something of its own with them (a
    // fallback font for some, ligatures): then every time is drawn as drawText() draws it.
    if (!line.isValid() || runs.size() != 1 || runs.front().glyphIndexes().size() != characters.size())
        return made;
    const QGlyphRun &run = runs.front();
    const QList<QPointF> positions = run.positions();
    for (qsizetype i = 0; i < characters.size(); ++i) {
        made.glyphs[i] = run.glyphIndexes().at(i);
        const qreal next = i + 1 < characters.size() ? positions.at(i + 1).x() : line.naturalTextWidth();
        made.advances[i] = next - positions.at(i).x();
    }
    made.font = run.rawFont();
    made.ascent = line.ascent();
    // Not line.height(), which is rounded up to a whole pixel.
    made.height = line.ascent() + line.descent();
    made.usable = true;
    return made;
}

void TimeGutter::drawTime(QPainter &painter, const QRect &box, const QString &text)
{
    const Alphabet &letters = alphabet();
    constexpr qsizetype most = 32;
    quint32 glyphs[most];
    QPointF positions[most];
    bool known = letters.usable && text.size() <= most;
    qreal x = 0;
    for (qsizetype i = 0; known && i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const int index = c >= u'0' && c <= u'9' ? c - u'0' : c == u':' ? 10 : c == u'.' ? 11 : -1;
        if (index < 0) {
            known = false;
            break;
        }
        glyphs[i] = letters.glyphs[index];
        positions[i] = QPointF(x, 0);
        x += letters.advances[index];
    }
    // drawText() clips what does not fit in the box.
    if (!known || x > box.width() || letters.height > box.height()) {
        painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter, text);
        return;
    }
    QGlyphRun run;
    run.setRawFont(letters.font);
    run.setRawData(glyphs, positions, int(text.size()));
    // Where drawText() puts a single line: its natural width against the box's right side, its
    // height centred in the box, the glyphs on the line's baseline.
    painter.drawGlyphRun(QPointF(box.x() + box.width() - x, box.y() + (box.height() - letters.height) / 2 + letters.ascent),
                         run);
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
            drawTime(painter, QRect(0, line.top, textWidth, lineHeight),
                     m_shows == Shows::TimeOfDay ? timeOfDay(line.time) : replyTimeText(line.time));
        });
    });
}

void TimeGutter::changeEvent(QEvent *event)
{
    exceptions::guarded([&] {
        if (event->type() == QEvent::FontChange)
            m_alphabet.reset();
    });
    QWidget::changeEvent(event);
}

} // namespace app
