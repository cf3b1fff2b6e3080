#pragma once

#include "ByteDump.h"

#include <QTimer>
#include <QWidget>

#include <functional>

class QLabel;
class QPlainTextEdit;

namespace app {

// A window of its own beside the console's, not modal, that shows the bytes of a log's lines:
// a header with the connection's traffic, a note when only part is shown, and the dump as plain
// text to select and copy. Esc closes it. It knows nothing of the log: it is given the dump.
class BytesWindow : public QWidget
{
    Q_OBJECT

public:
    BytesWindow(QWidget *parent, const QString &title, std::function<Traffic()> traffic);

    // The dump to show, and a note of what it leaves out (empty when nothing).
    void setDump(const QString &dump, const QString &note);
    QString dump() const;
    QString header() const;
    QString note() const;
    QPlainTextEdit *text() const { return m_text; }

    // Where a window of size beside a frame goes on the screen available: to the right of it,
    // or to its left, or against the screen's right edge.
    static QPoint besidePosition(const QRect &frame, const QSize &size, const QRect &available);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void showTraffic();

    std::function<Traffic()> m_traffic;
    QLabel *m_header;
    QLabel *m_note;
    QPlainTextEdit *m_text;
    QTimer m_trafficTimer;
};

} // namespace app
