/*
 * Spares repaints of a vertical scroll bar whose picture has not changed: each paint records what
 * it is about to draw, and a change of range, value or steps posts a check that compares the bar's
 * present state with that record and asks for a paint if they differ.
 */
#include "LogScrollBar.h"

#include "exceptions/Guard.h"

#include <QStyle>
#include <QStyleOptionSlider>

namespace app {

LogScrollBar::LogScrollBar(QWidget *parent) : QScrollBar(Qt::Vertical, parent) {}

LogScrollBar::Drawn LogScrollBar::drawn() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
            option.sliderValue == option.minimum, option.sliderValue == option.maximum,
            option.minimum == option.maximum};
}

void LogScrollBar::sliderChange(SliderChange change)
{
    exceptions::guarded([&] {
        if (change == SliderOrientationChange) {
            update();
            return;
        }
        // The waiting check covers this change too, since it reads the bar's state when it runs.
        if (m_checkPending)
            return;
        // Posted now, it comes before the window's paint, which waits for the posted events.
        m_checkPending = true;
        exceptions::postGuarded(this, [this] {
            m_checkPending = false;
            if (drawn() != m_painted)
                update();
        });
    });
}

void LogScrollBar::paintEvent(QPaintEvent *event)
{
    exceptions::guarded([&] { m_painted = drawn(); });
    QScrollBar::paintEvent(event);
}

} // namespace app
