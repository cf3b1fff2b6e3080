#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;

namespace app {

// The find bar at the bottom of a log's pane: a field for the text to find, the count of
// matches, and buttons for the previous and next match and for closing the bar. It only says
// what its field holds, however that changed, and what the user pressed; the log searches and
// shows the matches.
class LogFind : public QWidget
{
    Q_OBJECT

public:
    explicit LogFind(QWidget *parent);

    void focusField();
    QLineEdit &field() const { return *m_field; }
    QString countText() const;
    void showCount(const QString &count);

signals:
    // The field's text changed, by the user or through the accessibility interface.
    void textChanged(const QString &text);
    // Enter, F3 or the down button; Shift+Enter, Shift+F3 or the up button.
    void nextRequested();
    void previousRequested();
    // Esc or the close button. The bar goes away with the request, so the receiver acts on it
    // once the key or click that asked has been handled.
    void closeRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLineEdit *m_field;
    QLabel *m_count;
};

} // namespace app
