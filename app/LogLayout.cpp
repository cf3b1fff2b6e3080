#include "LogLayout.h"

#include "exceptions/Guard.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <cmath>

namespace app {

namespace {

// Runs up to this length break at word boundaries at a cost that does not show.
constexpr qsizetype longRun = 4096;

} // namespace

LogLayout::LogLayout(QTextDocument *document) : QPlainTextDocumentLayout(document)
{
    m_blockCount = document->blockCount();
}

bool LogLayout::isLong(const QTextBlock &block)
{
    if (block.length() <= longRun)
        return false;
    const QString text = block.text();
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > longRun)
            return true;
    }
    return false;
}

QRectF LogLayout::blockBoundingRect(const QTextBlock &block) const
{
    exceptions::guarded([&] {
        if (!block.isValid() || block.layout()->lineCount() != 0)
            return;
        if (isLong(block))
            const_cast<LogLayout *>(this)->layoutLong(block);
        else
            // A line keeps the glyphs its layout found: drawn, it is not shaped a second time.
            // The layouts of lines the view has left are released, glyphs and all.
            block.layout()->setCacheEnabled(true);
    });
    return QPlainTextDocumentLayout::blockBoundingRect(block);
}

void LogLayout::documentChanged(int from, int charsRemoved, int charsAdded)
{
    exceptions::guarded([&] {
        QTextDocument &doc = *document();
        // A change that adds or removes lines (every line the console adds) is the plain layout's:
        // it only marks the lines changed for a layout later, which comes here through
        // blockBoundingRect.
        if (doc.blockCount() != m_blockCount) {
            QPlainTextDocumentLayout::documentChanged(from, charsRemoved, charsAdded);
            m_blockCount = doc.blockCount();
            return;
        }
        const QTextBlock changed = doc.findBlock(from);
        const bool oneBlock = changed == doc.findBlock(qMax(0, from + charsRemoved + charsAdded - 1));
        // An edit inside one line lays that line out again at once; a long one is laid out here.
        if (oneBlock && changed.isValid() && isLong(changed)) {
            const qreal before = blockBoundingRect(changed).height();
            layoutLong(changed);
            if (QPlainTextDocumentLayout::blockBoundingRect(changed).height() == before) {
                emit updateBlock(changed);
            } else {
                emit documentSizeChanged(documentSize());
                emit update(QRectF(0., -doc.documentMargin(), 1000000000., 1000000000.));
            }
            return;
        }
        QPlainTextDocumentLayout::documentChanged(from, charsRemoved, charsAdded);
        m_blockCount = doc.blockCount();
    });
}

// The plain-text layout of one line, breaking anywhere.
void LogLayout::layoutLong(const QTextBlock &block)
{
    QTextDocument &doc = *document();
    const qreal margin = doc.documentMargin();
    QTextOption option = doc.defaultTextOption();
    option.setWrapMode(QTextOption::WrapAnywhere);
    QTextLayout &layout = *block.layout();
    layout.setTextOption(option);

    const qreal width = m_width ? m_width() : 0;
    qreal availableWidth = width > 0 ? width : qreal(INT_MAX);
    availableWidth -= 2 * margin;
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLeadingIncluded(true);
        line.setLineWidth(availableWidth);
        line.setPosition(QPointF(margin, height));
        height += line.height();
        if (line.leading() < 0)
            height += std::ceil(line.leading());
    }
    layout.endLayout();

    const int linesBefore = doc.lineCount();
    const_cast<QTextBlock &>(block).setLineCount(block.isVisible() ? layout.lineCount() : 0);
    if (doc.lineCount() != linesBefore)
        emit documentSizeChanged(documentSize());
}

} // namespace app
