#pragma once

#include <QPlainTextDocumentLayout>

#include <functional>

namespace app {

// The logs' layout: the plain-text layout, except for a line holding a very long run without a
// blank (a pasted or received block of data). Qt's line breaking looks for a word boundary
// inside such a run again for every screen line, which takes time that grows with the square
// of the run's length: a million characters hold the window for many seconds. Those lines
// break anywhere, in a time that grows with their length; every other line breaks at word
// boundaries as before.
class LogLayout : public QPlainTextDocumentLayout
{
    Q_OBJECT

public:
    explicit LogLayout(QTextDocument *document);

    // The width the view lays its lines out in (the plain-text layout keeps its own to itself);
    // 0 or less for no wrapping.
    void setWidthSource(std::function<qreal()> width) { m_width = std::move(width); }

    // Whether block holds a run without a blank longer than a few screens of text.
    static bool isLong(const QTextBlock &block);

    QRectF blockBoundingRect(const QTextBlock &block) const override;

protected:
    void documentChanged(int from, int charsRemoved, int charsAdded) override;

private:
    void layoutLong(const QTextBlock &block);

    int m_blockCount = 1;
    std::function<qreal()> m_width;
};

} // namespace app
