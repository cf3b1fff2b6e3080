#pragma once

#include <QRect>
#include <QRegion>
#include <QScrollBar>

class QAbstractScrollArea;

namespace app {

// A log's vertical scroll bar, which repaints only what changes in what it draws. A log that
// follows its end changes the bar's range and value with every line, but once the log is long
// the handle stays at the bottom at its least size: the pixels stay the same, and repainting
// the bar (a good part of what showing one reply costs) would draw them again for nothing.
// While the log is young the handle shrinks a little with each line; then only the rows around
// its moving end are drawn again, where the style draws a handle's rows alike along its length.
//
// The range, value and steps change one after the other when the log is brought up to date,
// and the handle moves between them; so the bar compares what it would draw with what it last
// drew once they have all changed, just before the window paints.
class LogScrollBar : public QScrollBar
{
public:
    explicit LogScrollBar(QWidget *parent = nullptr);

    // Puts a new bar in the area as its vertical bar.
    static LogScrollBar *install(QAbstractScrollArea &area);

    // Marks what changed for the next paint now, instead of from the posted check: a window
    // painted at once then takes the bar along in the same paint and flush.
    void catchUp();

    // While a log brings its view up to date, the bar's changes wait for its catchUp(), or for
    // the end of the update when it does not paint at once, instead of posting a check (a wake
    // of the event loop) for each reply.
    class Held
    {
    public:
        explicit Held(QScrollBar *bar);
        ~Held();
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;

    private:
        LogScrollBar *m_bar;
    };

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // What the style draws from the range and value: the handle's place and size, and which
    // ends of the range the value is at (a style may draw an arrow at an end as disabled).
    struct Drawn
    {
        QRect handle;
        bool atMinimum = false;
        bool atMaximum = false;
        bool empty = false;
        bool operator==(const Drawn &other) const = default;
    };
    Drawn drawn() const;
    // The part of the bar whose pixels differ between the two drawings.
    QRegion changed(const Drawn &from, const Drawn &to) const;

    void checkLater();

    Drawn m_painted;
    bool m_checkPending = false;
    int m_held = 0;
    bool m_unchecked = false;   // changed while held, not caught up since
};

} // namespace app
