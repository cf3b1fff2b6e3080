#pragma once

#include <QRect>
#include <QScrollBar>

namespace app {

// A log's vertical scroll bar, which repaints only when what it draws changes. A log that
// follows its end changes the bar's range and value with every line, but once the log is long
// the handle stays at the bottom at its least size: the pixels stay the same, and repainting
// the bar (a good part of what showing one reply costs) would draw them again for nothing.
//
// The range, value and steps change one after the other when the log is brought up to date,
// and the handle moves between them; so the bar compares what it would draw with what it last
// drew once they have all changed, just before the window paints.
class LogScrollBar : public QScrollBar
{
public:
    explicit LogScrollBar(QWidget *parent = nullptr);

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

    Drawn m_painted;
    bool m_checkPending = false;
};

} // namespace app
