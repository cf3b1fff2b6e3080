#include "LogScrollBar.h"

#include "exceptions/Guard.h"

#include <QAbstractScrollArea>
#include <QPaintEvent>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace app {

namespace {

// Fusion draws a vertical bar's groove and handle with fills that vary across the bar's width
// only, and the handle's edges as lines one and two rows inside and outside it: a handle that
// grows or shrinks changes the rows between its old and new ends and those lines, nothing else.
// Other styles may draw a grip in the handle's middle or shade it along its length.
bool handleRowsAlike(const QStyle *style)
{
    return style->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0;
}

// The rows an end's edge lines reach beyond it, with a row to spare.
constexpr int edgeRows = 3;

} // namespace

LogScrollBar::LogScrollBar(QWidget *parent) : QScrollBar(Qt::Vertical, parent) {}

LogScrollBar *LogScrollBar::install(QAbstractScrollArea &area)
{
    auto *bar = new LogScrollBar;
    area.setVerticalScrollBar(bar);
    // The area shows or hides its bar from a call it posts after every change of the range,
    // which wakes the event loop once more for every line a log shows; whether the bar is
    // needed changes only when the range becomes empty or stops being so, and then the call is
    // posted. (That connection is the only one from the bar's range to the area.)
    if (QObject::disconnect(bar, &QAbstractSlider::rangeChanged, &area, nullptr)) {
        exceptions::connectGuarded(
            bar, &QAbstractSlider::rangeChanged, &area,
            [&area, hadRange = bar->minimum() < bar->maximum()](int minimum, int maximum) mutable {
                // Setting the policy it has lays the area's children out again, as that call does.
                if (std::exchange(hadRange, minimum < maximum) != (minimum < maximum))
                    exceptions::postGuarded(&area, [&area] {
                        area.setVerticalScrollBarPolicy(area.verticalScrollBarPolicy());
                    });
            });
    }
    return bar;
}

LogScrollBar::Drawn LogScrollBar::drawn() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
            option.sliderValue == option.minimum, option.sliderValue == option.maximum,
            option.minimum == option.maximum};
}

QRegion LogScrollBar::changed(const Drawn &from, const Drawn &to) const
{
    if (from == to)
        return {};
    const QRect &was = from.handle;
    const QRect &is = to.handle;
    const bool onlyTheHandlesEnds = from.atMinimum == to.atMinimum && from.atMaximum == to.atMaximum
                                    && from.empty == to.empty && was.isValid() && is.isValid()
                                    && was.left() == is.left() && was.right() == is.right();
    if (!onlyTheHandlesEnds || !handleRowsAlike(style()))
        return rect();
    const auto rows = [&](int a, int b) {
        return QRect(0, std::min(a, b) - edgeRows, width(), std::abs(a - b) + 1 + 2 * edgeRows);
    };
    QRegion region;
    if (was.top() != is.top())
        region += rows(was.top(), is.top());
    if (was.bottom() != is.bottom())
        region += rows(was.bottom(), is.bottom());
    return region & rect();
}

void LogScrollBar::catchUp()
{
    m_unchecked = false;
    m_checkPending = false;
    const QRegion region = changed(m_painted, drawn());
    if (!region.isEmpty())
        update(region);
}

void LogScrollBar::checkLater()
{
    if (m_checkPending)
        return;
    // Posted now, it comes before the window's paint, which waits for the posted events.
    m_checkPending = true;
    exceptions::postGuarded(this, [this] { catchUp(); });
}

void LogScrollBar::sliderChange(SliderChange change)
{
    exceptions::guarded([&] {
        if (change == SliderOrientationChange)
            update();
        else if (m_held > 0)
            m_unchecked = true;
        else
            checkLater();
    });
}

LogScrollBar::Held::Held(QScrollBar *bar) : m_bar(dynamic_cast<LogScrollBar *>(bar))
{
    if (m_bar)
        ++m_bar->m_held;
}

LogScrollBar::Held::~Held()
{
    if (!m_bar || --m_bar->m_held > 0 || !m_bar->m_unchecked)
        return;
    exceptions::guarded([this] {
        m_bar->m_unchecked = false;
        m_bar->checkLater();
    });
}

void LogScrollBar::paintEvent(QPaintEvent *event)
{
    exceptions::guarded([&] {
        // A paint of part of the bar (an expose) that leaves out some of what changed has not
        // brought the rest up to date, and the next check still counts it as changed.
        const Drawn now = drawn();
        if ((changed(m_painted, now) - event->region()).isEmpty())
            m_painted = now;
    });
    QScrollBar::paintEvent(event);
}

} // namespace app
