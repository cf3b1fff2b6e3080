#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>

// The console window's controls, found by the object names the form gives them. A name that
// is not there stops the run with that name instead of crashing on a null pointer.
namespace formaccess {

template <typename T>
T *named(const QObject &form, const QString &name)
{
    T *child = form.findChild<T *>(name);
    if (!child)
        qFatal("the form has no %s named %s", T::staticMetaObject.className(), qPrintable(name));
    return child;
}

inline QLineEdit *edit(const QObject &form, const char *name)
{
    return named<QLineEdit>(form, QString::fromLatin1(name));
}

inline QPushButton *button(const QObject &form, const char *name)
{
    return named<QPushButton>(form, QString::fromLatin1(name));
}

inline QSlider *slider(const QObject &form, const char *name)
{
    return named<QSlider>(form, QString::fromLatin1(name));
}

inline QPlainTextEdit *memo(const QObject &form, const char *name)
{
    return named<QPlainTextEdit>(form, QString::fromLatin1(name));
}

// Status panels are numbered from 0: 1 shows the connection, 3 the last light-row number.
inline QLabel *panelLabel(const QObject &form, int index)
{
    return named<QLabel>(form, QStringLiteral("StatusPanel%1").arg(index));
}

inline QString panel(const QObject &form, int index)
{
    return panelLabel(form, index)->text();
}

inline QString sendLog(const QObject &form)
{
    return memo(form, "Memo1")->toPlainText();
}

inline QString receiveLog(const QObject &form)
{
    return memo(form, "Memo2")->toPlainText();
}

// Presses a button with the mouse, as a user would.
inline void click(const QObject &form, const char *name)
{
    QTest::mouseClick(button(form, name), Qt::LeftButton);
}

} // namespace formaccess
