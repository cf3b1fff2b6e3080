/*
 * Frees the layouts of lines outside a kept range through Qt's private block data. A mark of how
 * far the top has been released lets each call walk only the lines passed since the last one.
 */
#include "LayoutRelease.h"

#include "LogLayout.h"

#include <QTextBlock>
#include <QTextDocument>

#if QM_USE_QT_PRIVATE
// The only way to free a line's layout without removing the line.
#include <QtGui/private/qtextdocument_p.h>
#endif

namespace app {

bool LayoutRelease::available()
{
    return QM_USE_QT_PRIVATE != 0;
}

void LayoutRelease::outside(QTextDocument &document, int keepFrom, int keepTo, int keepLine)
{
#if QM_USE_QT_PRIVATE
    const QTextDocumentPrivate &text = *QTextDocumentPrivate::get(&document);
    auto release = [&](int from, int to) {
        QTextBlock line = document.findBlockByNumber(from);
        for (int number = from; number < to && line.isValid(); ++number, line = line.next()) {
            const QTextBlockData &data = *text.blockMap().fragment(line.fragmentIndex());
            if (number != keepLine && !LogLayout::isLong(line)) {
                delete data.layout;
                // The document makes a new layout only when it finds null here; the old pointer
                // would be used after its deletion.
                data.layout = nullptr;
            }
        }
    };
    // Lines removed or the view moved back: start again from there.
    m_releasedUpTo = qMin(m_releasedUpTo, keepFrom);
    release(m_releasedUpTo, keepFrom);
    m_releasedUpTo = keepFrom;
    if (keepTo < document.blockCount())
        release(keepTo, document.blockCount());
#else
    Q_UNUSED(document);
    Q_UNUSED(keepFrom);
    Q_UNUSED(keepTo);
    Q_UNUSED(keepLine);
#endif
}

bool LayoutRelease::holdsLayout(const QTextBlock &line)
{
#if QM_USE_QT_PRIVATE
    return QTextDocumentPrivate::get(line)->blockMap().fragment(line.fragmentIndex())->layout != nullptr;
#else
    Q_UNUSED(line);
    return true;
#endif
}

} // namespace app
