#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

// Runs the event loop until done() holds or five seconds have passed; returns done(). Unlike
// QTRY_VERIFY and QTest::qWaitFor, which look again every 10 to 50 ms, it looks after every
// event, so loops of thousands of waits stay fast.
template <typename Condition>
bool waitFor(Condition done)
{
    QDeadlineTimer deadline(5000);
    QTimer wake; // ends the wait for events when nothing else comes
    wake.start(5000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}
