#pragma once

#include <QRawFont>
#include <QWidget>

#include <functional>
#include <optional>

class QPainter;
class QTextBlock;

namespace app {

// "HH:mm:ss.zzz", as the gutter shows a time.
QString timeOfDay(qint64 when);
// "yyyy-MM-dd HH:mm:ss.zzz", as saved and captured files write a time.
QString dateAndTime(qint64 when);
// "+12.345 ms": a reply time in nanoseconds to the microsecond, as the gutter shows it and saved
// and captured files write it.
QString replyTimeText(qint64 nanoseconds);

// A margin at the left of a log's text that shows each line's time of day, or its reply time.
// It knows nothing of the log: it is told which lines are in view and where, and scrolls and
// repaints with the text.
class TimeGutter : public QWidget
{
    Q_OBJECT

public:
    enum class Shows { TimeOfDay, ReplyTime };
    struct VisibleLine
    {
        qint64 time; // milliseconds since the epoch, or a reply time's nanoseconds
        int top;
    };
    // Calls back with each line in view between the two heights that has a time.
    using VisibleLines = std::function<void(int top, int bottom, const std::function<void(const VisibleLine &)> &)>;

    TimeGutter(QWidget *parent, VisibleLines lines, Shows shows = Shows::TimeOfDay);
    Shows shows() const { return m_shows; }

    int preferredWidth() const;
    // The text scrolled by dy, or repainted the strip area.
    void followText(const QRect &area, int dy);

    // Draws a time in the gutter's font as drawText(box, Qt::AlignRight | Qt::AlignVCenter,
    // text) would.
    void drawTime(QPainter &painter, const QRect &box, const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The glyphs of the characters a time is written with, laid out once for the gutter's
    // font. Laying out and shaping each time as drawText() does was most of what painting the
    // gutter cost; a time's glyphs are these, placed one after the other.
    // No member initializers, which clang cannot use for an optional member of the enclosing
    // class; emplace() value-initializes it, which zeroes the numbers.
    struct Alphabet
    {
        QRawFont font;
        quint32 glyphs[12];   // "0" to "9", ":", "."
        qreal advances[12];
        qreal ascent;
        qreal height;
        bool usable;
    };
    const Alphabet &alphabet();

    VisibleLines m_lines;
    Shows m_shows;
    std::optional<Alphabet> m_alphabet;
};

} // namespace app
