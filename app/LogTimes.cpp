#include "LogTimes.h"

#include "exceptions/Guard.h"

#include <QDateTime>
#include <QPaintEvent>
#include <QPainter>
#include <QTextBlock>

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
            line.setUserData(new KeptTime(when));
        }
        if (line == last)
            break;
    }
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

QString timeOfDay(qint64 when)
{
    return QDateTime::fromMSecsSinceEpoch(when).time().toString(QStringLiteral("HH:mm:ss.zzz"));
}

QString dateAndTime(qint64 when)
{
    return QDateTime::fromMSecsSinceEpoch(when).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

TimeGutter::TimeGutter(QWidget *parent, VisibleLines lines) : QWidget(parent), m_lines(std::move(lines))
{
    setAccessibleName(tr("Line times"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
}

int TimeGutter::preferredWidth() const
{
    return fontMetrics().horizontalAdvance(QStringLiteral("00:00:00.000")) + 2 * padding;
}

void TimeGutter::followText(const QRect &area, int dy)
{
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
