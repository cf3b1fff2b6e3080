/*
 * Drives timers, posted calls, socket notifiers and loop exits through runner::PollDispatcher and
 * checks in which pass, how often and how early each handler runs. main sets the dispatcher before
 * the application exists and initTestCase confirms that it is in use, so the other tests reach it
 * through ordinary Qt objects or by its own interface. Handlers count their calls in locals of the
 * test, and the test then makes a known number of passes and compares the count. Tests that must
 * block run a loop limited to five seconds, and helper threads hold back until aboutToBlock has
 * been emitted, so that they act on a loop about to wait.
 */
#include "runner/PollDispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

// Passes of the loop, as the runner's loop makes them, without waiting.
void passes(int count)
{
    // Each call is one pass and returns even when nothing was ready. Exact counts in the tests
    // rest on this: a zero timer started before passes(5) must have fired five times after it.
    for (int i = 0; i < count; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Runs loop until it exits, or until five seconds have passed: then it exits with -1.
int execWithin5s(QEventLoop &loop)
{
    // This timer runs on the dispatcher under test, so it ends a wait that has lost its wakeup or
    // exit, provided that timers themselves still work. Its -1 differs from the statuses the tests
    // exit with: 1, 5 and 7.
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, &loop, [&loop] { loop.exit(-1); });
    giveUp.start(5000);
    return loop.exec();
}

// For another thread: returns once the loop is about to block, or after five seconds.
void awaitBlocking(const std::atomic<bool> &blocking)
{
    // The limit lets the calling thread finish, and so be joined, even if aboutToBlock is never
    // emitted. A steady clock is not moved by changes to the system time.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!blocking && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
}

// A pipe whose ends close with it.
struct Pipe
{
    Pipe()
    {
        // Both ends become -1 on failure, so that valid() is false and the destructor closes
        // nothing. O_NONBLOCK keeps a full pipe from holding up the one thread that both writes
        // and runs the loop.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            fds[0] = fds[1] = -1;
    }
    ~Pipe()
    {
        closeEnd(0);
        closeEnd(1);
    }
    // A copy would close the same two descriptors a second time.
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    bool valid() const { return fds[0] >= 0; }
    int readEnd() const { return fds[0]; }
    int writeEnd() const { return fds[1]; }
    bool write() const { return ::write(fds[1], "x", 1) == 1; }
    // Sets the end to -1 once it is closed. A test may close an end early, and without the mark
    // the destructor would close that number again, which by then could belong to another open
    // file.
    void closeEnd(int end)
    {
        if (fds[end] >= 0)
            ::close(fds[end]);
        fds[end] = -1;
    }

    int fds[2];
};

} // namespace

// Keeps no fields: timers, notifiers and counters are locals of each test. Handlers capture them
// by reference, which holds as long as the sender goes away with the test or is disconnected
// before it returns.
class TestDispatcher : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds the tests through these slots. initTestCase runs once before them, and a slot
    // ending in _data fills the table for the test of the same name, which then runs once for each
    // row.
    void initTestCase();
    void singleShotNeverEarly_data();
    void singleShotNeverEarly();
    void repeatingTimerKeepsItsBeat();
    void zeroTimersFireEveryPass();
    void timerStartedInAPassWaitsForTheNext_data();
    void timerStartedInAPassWaitsForTheNext();
    void timerStoppedByAnotherHandler_data();
    void timerStoppedByAnotherHandler();
    void timerRestartedFromItsOwnHandler();
    void noFiringWhileItsHandlerRuns();
    void timerBookkeeping();
    void postFromAnotherThreadWakesTheLoop();
    void exitFromATimer_data();
    void exitFromATimer();
    void exitFromAnotherThread();
    void interruptEndsTheNextPass();
    void notifierFires_data();
    void notifierFires();
    void notifierGoneInItsOwnHandler_data();
    void notifierGoneInItsOwnHandler();
    void notifierGoneInAnotherHandler_data();
    void notifierGoneInAnotherHandler();
    void closedDescriptorIsDisabled();
    void excludedSourcesWait_data();
    void excludedSourcesWait();
};

void TestDispatcher::initTestCase()
{
    // Without an argument, instance() gives the dispatcher of the calling thread. The cast is null
    // for any other kind, and then the results below would say nothing about PollDispatcher.
    QVERIFY(qobject_cast<runner::PollDispatcher *>(QAbstractEventDispatcher::instance()));
}

void TestDispatcher::singleShotNeverEarly_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<Qt::TimerType>("type");

    QTest::newRow("1 ms") << 1 << Qt::PreciseTimer;
    QTest::newRow("15 ms") << 15 << Qt::PreciseTimer;
    QTest::newRow("120 ms") << 120 << Qt::PreciseTimer;
    // The coarse types are held to the same lower bound as the precise one: 40 ms may not come out
    // as 38, though Qt's idea of a coarse timer tolerates a few per cent either way.
    QTest::newRow("coarse 40 ms") << 40 << Qt::CoarseTimer;
    QTest::newRow("very coarse 40 ms") << 40 << Qt::VeryCoarseTimer;
}

void TestDispatcher::singleShotNeverEarly()
{
    QFETCH(int, interval);
    QFETCH(Qt::TimerType, type);
    // The loop passes without a pause meanwhile: a timer is looked at many times before it is due.
    QTimer busy;
    busy.start(0);
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(type);
    QElapsedTimer clock;
    qint64 firedNs = -1;
    int fired = 0;
    connect(&timer, &QTimer::timeout, this, [&] {
        firedNs = clock.nsecsElapsed();
        ++fired;
    });
    // The clock starts before the timer, so the measured time can only be longer than the timer's
    // own. The other way round, a correct timer could seem to fire early.
    clock.start();
    timer.start(interval);
    QTRY_COMPARE(fired, 1);
    // Compared in nanoseconds so that a fraction of a millisecond counts: for 15 ms the bound is
    // 15000000, and a firing after 14.9 ms fails.
    QVERIFY2(firedNs >= qint64(interval) * 1000000, qPrintable(QString::number(firedNs)));
    // Single: the timer stopped itself.
    passes(3);
    QCOMPARE(fired, 1);
}

void TestDispatcher::repeatingTimerKeepsItsBeat()
{
    // Each deadline follows from the one before, never from when the handler ran: the k-th
    // firing comes no sooner than k intervals after the start.
    constexpr int interval = 20;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QElapsedTimer clock;
    QList<qint64> firedNs;
    connect(&timer, &QTimer::timeout, this, [&] {
        firedNs << clock.nsecsElapsed();
        // Stopped from the fifth handler, so that the size stays at 5 when the extra passes below
        // look for a sixth firing.
        if (firedNs.size() == 5)
            timer.stop();
    });
    clock.start();
    timer.start(interval);
    QTRY_COMPARE(firedNs.size(), 5);
    // With k from 0 to 4 the bounds are 20, 40, 60, 80 and 100 ms. A firing delayed to 27 ms
    // leaves the next bound at 40. There is no upper bound in this check, so a slow machine only
    // makes the times larger.
    for (int k = 0; k < firedNs.size(); ++k)
        QVERIFY2(firedNs[k] >= qint64(k + 1) * interval * 1000000, qPrintable(QString::number(firedNs[k])));
    passes(3);
    QCOMPARE(firedNs.size(), 5);
}

void TestDispatcher::zeroTimersFireEveryPass()
{
    QTimer first, second;
    int firstFired = 0, secondFired = 0;
    connect(&first, &QTimer::timeout, this, [&] { ++firstFired; });
    connect(&second, &QTimer::timeout, this, [&] { ++secondFired; });
    first.start(0);
    second.start(0);
    // Both timers count 5 here. After the first is stopped, two more passes take only the second
    // on, to 7.
    passes(5);
    QCOMPARE(firstFired, 5);
    QCOMPARE(secondFired, 5);
    first.stop();
    passes(2);
    QCOMPARE(firstFired, 5);
    QCOMPARE(secondFired, 7);
}

void TestDispatcher::timerStartedInAPassWaitsForTheNext_data()
{
    QTest::addColumn<bool>("fromPostedEvent");

    QTest::newRow("from a timer's handler") << false;
    QTest::newRow("from a posted call") << true;
}

void TestDispatcher::timerStartedInAPassWaitsForTheNext()
{
    QFETCH(bool, fromPostedEvent);
    QTimer later;
    later.setSingleShot(true);
    int laterFired = 0;
    connect(&later, &QTimer::timeout, this, [&] { ++laterFired; });
    QTimer trigger;
    trigger.setSingleShot(true);
    connect(&trigger, &QTimer::timeout, this, [&] { later.start(0); });
    // Posted calls are delivered within a pass too. This row would catch a dispatcher that
    // delivers them first and then includes the timer they started among the due ones of the same
    // pass.
    if (fromPostedEvent)
        QMetaObject::invokeMethod(this, [&] { later.start(0); }, Qt::QueuedConnection);
    else
        trigger.start(0);
    // The first pass runs whichever call starts the zero timer, and the count must still be 0. The
    // second pass fires it once.
    passes(1);
    QCOMPARE(laterFired, 0);
    passes(1);
    QCOMPARE(laterFired, 1);
}

void TestDispatcher::timerStoppedByAnotherHandler_data()
{
    QTest::addColumn<bool>("deleteIt");

    QTest::newRow("stopped") << false;
    QTest::newRow("deleted") << true;
}

void TestDispatcher::timerStoppedByAnotherHandler()
{
    // Both are due in the same pass; whichever fires first ends the other before its turn.
    QFETCH(bool, deleteIt);
    // Held by pointer so that one timer's handler can destroy the other while the dispatcher is
    // still going through the timers due in this pass.
    auto first = std::make_unique<QTimer>();
    auto second = std::make_unique<QTimer>();
    int fired = 0;
    auto endOther = [&](std::unique_ptr<QTimer> &other) {
        ++fired;
        // The timers repeat, so the survivor could fire again after it has deleted the other. The
        // count would then exceed 1 and fail the check, instead of the handler using a null
        // pointer.
        if (!other)
            return;
        if (deleteIt)
            other.reset();
        else
            other->stop();
    };
    connect(first.get(), &QTimer::timeout, this, [&] { endOther(second); });
    connect(second.get(), &QTimer::timeout, this, [&] { endOther(first); });
    first->start(0);
    second->start(0);
    passes(1);
    QCOMPARE(fired, 1);
    // Both objects still exist only in the row that stops rather than deletes.
    QCOMPARE(bool(first) && bool(second), !deleteIt);
    // The booleans add up as integers: exactly one timer is active, namely the one that fired, as
    // it repeats.
    if (!deleteIt)
        QCOMPARE(first->isActive() + second->isActive(), 1);
}

void TestDispatcher::timerRestartedFromItsOwnHandler()
{
    // A single-shot timer started again from its timeout gets its id back, perhaps the same
    // one: it is a new timer, due after its new interval, and fires once a pass at most.
    QTimer timer;
    timer.setSingleShot(true);
    int fired = 0;
    connect(&timer, &QTimer::timeout, this, [&] {
        // The first and second firings start the timer again, the third does not. One pass gives
        // 1, and four more give 3 and not 5.
        if (++fired < 3)
            timer.start(0);
    });
    timer.start(0);
    passes(1);
    QCOMPARE(fired, 1);
    QVERIFY(timer.isActive());
    passes(4);
    QCOMPARE(fired, 3);
    QVERIFY(!timer.isActive());
}

void TestDispatcher::noFiringWhileItsHandlerRuns()
{
    // The handler runs a nested loop long enough for several of its intervals: the timer
    // must wait for its handler, while other timers go on firing in the nested loop.
    QTimer outer;
    outer.setTimerType(Qt::PreciseTimer);
    int outerFired = 0;
    int outerFiredDuringNested = -1;
    QTimer inner;
    inner.setTimerType(Qt::PreciseTimer);
    int innerFired = 0;
    QEventLoop nested;
    // Ten firings 3 ms apart keep the nested loop going for about 30 ms, in which the outer
    // timer's 1 ms interval passes many times over.
    connect(&inner, &QTimer::timeout, this, [&] {
        if (++innerFired == 10)
            nested.quit();
    });
    connect(&outer, &QTimer::timeout, this, [&] {
        ++outerFired;
        if (outerFired == 1) {
            inner.start(3);
            execWithin5s(nested);
            // Read while the first outer handler is still running. A value of 1 shows that the
            // nested loop did not enter that handler again.
            outerFiredDuringNested = outerFired;
            inner.stop();
        } else {
            // The second firing can come only after the first handler has returned. It shows that
            // the timer was held back for that time and not lost.
            outer.stop();
        }
    });
    outer.start(1);
    QTRY_COMPARE(outerFired, 2);
    QCOMPARE(innerFired, 10);
    QCOMPARE(outerFiredDuringNested, 1);
}

void TestDispatcher::timerBookkeeping()
{
    QObject owner;
    // Started through QObject, so that the ids are known and the dispatcher can be asked about
    // them directly.
    const int longer = owner.startTimer(60000, Qt::PreciseTimer);
    const int shorter = owner.startTimer(30000, Qt::CoarseTimer);
    QTimer other;
    other.start(45000);
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();

    // The lower limit leaves ten seconds for a slow run, while the upper one holds exactly: the
    // time left cannot exceed the interval.
    const int left = dispatcher->remainingTime(longer);
    QVERIFY2(left > 50000 && left <= 60000, qPrintable(QString::number(left)));
    QVERIFY(other.remainingTime() > 35000 && other.remainingTime() <= 45000);
    // -1 means that no such timer is registered, which sets it apart from 0 for one that is due.
    QCOMPARE(dispatcher->remainingTime(0x7fff0000), -1);

    const QList<QAbstractEventDispatcher::TimerInfo> timers = dispatcher->registeredTimers(&owner);
    QCOMPARE(timers.size(), 2);
    // The entries are told apart by id, so the order of the list does not matter. A QTimer is the
    // owner of its own timer, so the one in other does not appear among these.
    for (const QAbstractEventDispatcher::TimerInfo &timer : timers) {
        QVERIFY(timer.timerId == longer || timer.timerId == shorter);
        QCOMPARE(timer.interval, timer.timerId == longer ? 60000 : 30000);
        QCOMPARE(timer.timerType, timer.timerId == longer ? Qt::PreciseTimer : Qt::CoarseTimer);
    }

    owner.killTimer(shorter);
    QCOMPARE(dispatcher->registeredTimers(&owner).size(), 1);
    QCOMPARE(dispatcher->remainingTime(shorter), -1);
    // The longer timer is still registered, so the call reports true. The second call finds
    // nothing left and reports false.
    QVERIFY(dispatcher->unregisterTimers(&owner));
    QVERIFY(dispatcher->registeredTimers(&owner).isEmpty());
    QVERIFY(!dispatcher->unregisterTimers(&owner));
    // Another object's timer is left alone.
    QVERIFY(other.isActive());
    QCOMPARE(dispatcher->registeredTimers(&other).size(), 1);
    other.stop();
    QCOMPARE(other.remainingTime(), -1);
}

void TestDispatcher::postFromAnotherThreadWakesTheLoop()
{
    // The thread posts only once the loop is about to block: nothing else would wake it for
    // five seconds.
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    // Atomic because the handler sets it on the loop's thread while the other thread reads it.
    std::atomic<bool> blocking{false};
    const QMetaObject::Connection blocks =
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [&] { blocking = true; });
    QEventLoop loop;
    std::thread poster([&] {
        awaitBlocking(blocking);
        QMetaObject::invokeMethod(&loop, [&loop] { loop.exit(1); }, Qt::QueuedConnection);
    });
    QElapsedTimer clock;
    clock.start();
    const int status = execWithin5s(loop);
    // The join and the disconnect come before the first check, since a failing check returns at
    // once. A thread still joinable would then end the program, and the dispatcher, which outlives
    // this test, would go on calling a handler that refers to a dead local.
    poster.join();
    disconnect(blocks);
    QCOMPARE(status, 1);
    // The status alone could hide a lost wakeup: at five seconds the give-up timer wakes the loop,
    // and the posted call might then still set 1. The limit of four seconds tells the two cases
    // apart.
    QVERIFY(clock.elapsed() < 4000);
}

void TestDispatcher::exitFromATimer_data()
{
    QTest::addColumn<int>("interval");

    // A zero timer is due before the loop has had to wait. With 20 ms there is a wait first, and
    // the exit comes from the pass that ends it.
    QTest::newRow("zero timer") << 0;
    QTest::newRow("20 ms") << 20;
}

void TestDispatcher::exitFromATimer()
{
    QFETCH(int, interval);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [&] { loop.exit(7); });
    timer.start(interval);
    QCOMPARE(execWithin5s(loop), 7);
}

void TestDispatcher::exitFromAnotherThread()
{
    // Nothing else happens in the loop: only the interrupt can end its wait.
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    std::atomic<bool> blocking{false};
    const QMetaObject::Connection blocks =
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [&] { blocking = true; });
    QEventLoop loop;
    std::thread exiter([&] {
        awaitBlocking(blocking);
        loop.exit(5);
    });
    // A lost interrupt shows in the status here: the loop would sleep on until the give-up timer
    // replaced the 5 with -1.
    const int status = execWithin5s(loop);
    exiter.join();
    disconnect(blocks);
    QCOMPARE(status, 5);
}

void TestDispatcher::interruptEndsTheNextPass()
{
    QTimer zero;
    int fired = 0;
    connect(&zero, &QTimer::timeout, this, [&] { ++fired; });
    zero.start(0);
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    // Called while no pass is running, so the dispatcher has to remember it until the next one
    // begins.
    dispatcher->interrupt();
    // The interrupted pass must neither fire the zero timer nor wait, in spite of
    // WaitForMoreEvents, and it returns false. As the timer is always due, a pass that ignored the
    // interrupt would return too, and fail the check rather than hang.
    QVERIFY(!dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents));
    QCOMPARE(fired, 0);
    // Only that one pass.
    QVERIFY(dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents));
    QCOMPARE(fired, 1);
}

void TestDispatcher::notifierFires_data()
{
    QTest::addColumn<QSocketNotifier::Type>("type");
    QTest::addColumn<bool>("closeWriter"); // else a byte is written

    QTest::newRow("read: a byte came") << QSocketNotifier::Read << false;
    // On Linux, poll reports a hang-up rather than readable data for an empty pipe whose writer
    // has closed. A read notifier has to fire for it all the same, or a handler would never learn
    // of the end.
    QTest::newRow("read: the writer closed") << QSocketNotifier::Read << true;
    QTest::newRow("write: room in the pipe") << QSocketNotifier::Write << false;
}

void TestDispatcher::notifierFires()
{
    QFETCH(QSocketNotifier::Type, type);
    QFETCH(bool, closeWriter);
    Pipe pipe;
    QVERIFY(pipe.valid());
    QSocketNotifier notifier(type == QSocketNotifier::Read ? pipe.readEnd() : pipe.writeEnd(), type);
    int fired = 0;
    // A failing QCOMPARE returns from the handler only, before the count goes up, so a firing of
    // the wrong type is not counted.
    connect(&notifier, &QSocketNotifier::activated, this, [&](QSocketDescriptor, QSocketNotifier::Type firedType) {
        QCOMPARE(firedType, type);
        ++fired;
    });
    // A new pipe is empty with its writer open, so a read notifier has to stay quiet until the
    // byte or the close. The write end has room from the start, so that row skips this step.
    if (type == QSocketNotifier::Read) {
        passes(2);
        QCOMPARE(fired, 0);
        if (closeWriter)
            pipe.closeEnd(1);
        else
            QVERIFY(pipe.write());
    }
    QTRY_VERIFY(fired > 0);
    notifier.setEnabled(false);
    // QTRY_VERIFY may make more than one pass, and the pipe stays ready throughout, so the count
    // is noted here rather than taken to be 1.
    const int firedBefore = fired;
    passes(3);
    QCOMPARE(fired, firedBefore);
    // Nothing has read the byte or filled the pipe meanwhile, so the condition still holds and a
    // single pass adds exactly one firing.
    notifier.setEnabled(true);
    passes(1);
    QCOMPARE(fired, firedBefore + 1);
}

void TestDispatcher::notifierGoneInItsOwnHandler_data()
{
    QTest::addColumn<bool>("deleteIt");

    QTest::newRow("disabled") << false;
    QTest::newRow("deleted") << true;
}

void TestDispatcher::notifierGoneInItsOwnHandler()
{
    // The byte is never read: a notifier left on would fire every pass.
    QFETCH(bool, deleteIt);
    Pipe pipe;
    QVERIFY(pipe.valid());
    QVERIFY(pipe.write());
    // QPointer becomes null when the handler deletes the notifier, so the test can see which of
    // the two happened.
    QPointer<QSocketNotifier> notifier = new QSocketNotifier(pipe.readEnd(), QSocketNotifier::Read);
    int fired = 0;
    connect(notifier, &QSocketNotifier::activated, this, [&] {
        ++fired;
        // The sender is destroyed during its own signal. The dispatcher must not touch the
        // notifier after the handler returns.
        if (deleteIt)
            delete notifier;
        else
            notifier->setEnabled(false);
    });
    passes(4);
    QCOMPARE(fired, 1);
    QCOMPARE(notifier.isNull(), deleteIt);
    // Has an effect only in the row that disabled it; after a deletion the pointer is null.
    delete notifier;
}

void TestDispatcher::notifierGoneInAnotherHandler_data()
{
    QTest::addColumn<bool>("deleteIt");

    QTest::newRow("disabled") << false;
    QTest::newRow("deleted") << true;
}

void TestDispatcher::notifierGoneInAnotherHandler()
{
    // Both are ready in the same pass; whichever goes first ends the other before its turn.
    QFETCH(bool, deleteIt);
    Pipe firstPipe, secondPipe;
    QVERIFY(firstPipe.valid() && secondPipe.valid());
    QVERIFY(firstPipe.write() && secondPipe.write());
    // Declared after the pipes and so destroyed before them: no notifier is left watching a
    // descriptor that has been closed.
    std::unique_ptr<QSocketNotifier> notifiers[2] = {
        std::make_unique<QSocketNotifier>(firstPipe.readEnd(), QSocketNotifier::Read),
        std::make_unique<QSocketNotifier>(secondPipe.readEnd(), QSocketNotifier::Read)};
    int fired[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        // The index is copied, because the loop variable is gone by the time a handler runs.
        connect(notifiers[i].get(), &QSocketNotifier::activated, this, [&, i] {
            ++fired[i];
            std::unique_ptr<QSocketNotifier> &other = notifiers[1 - i];
            if (!other)
                return;
            if (deleteIt)
                other.reset();
            else
                other->setEnabled(false);
        });
    }
    passes(1);
    QCOMPARE(fired[0] + fired[1], 1);
    // The one that went first is still on, its byte unread; the other stays quiet.
    const int first = fired[0] == 1 ? 0 : 1;
    // The survivor has fired once and fires in both of these passes, which makes 3. In the
    // deleting row its handler now finds the other null and returns.
    passes(2);
    QCOMPARE(fired[first], 3);
    QCOMPARE(fired[1 - first], 0);
}

void TestDispatcher::closedDescriptorIsDisabled()
{
    Pipe pipe;
    QVERIFY(pipe.valid());
    QSocketNotifier notifier(pipe.readEnd(), QSocketNotifier::Read);
    int fired = 0;
    connect(&notifier, &QSocketNotifier::activated, this, [&] { ++fired; });
    // Closed while the notifier is still on, so poll gets a descriptor that is no longer open.
    // Nothing may open a file before the passes below: it could take the freed number and make the
    // notifier valid again.
    pipe.closeEnd(0);
    // Once, however many passes: the notifier is turned off.
    const QRegularExpression warning(QStringLiteral("^QSocketNotifier: Invalid socket \\d+ with type Read"));
    QTest::ignoreMessage(QtWarningMsg, warning);
    // One matching warning is expected and used up by ignoreMessage; any further one fails the
    // test. The three passes thus have to warn exactly once.
    QTest::failOnWarning(warning);
    passes(3);
    QVERIFY(!notifier.isEnabled());
    QCOMPARE(fired, 0);
}

void TestDispatcher::excludedSourcesWait_data()
{
    QTest::addColumn<QEventLoop::ProcessEventsFlags>("flags");
    QTest::addColumn<bool>("timer"); // else a notifier

    QTest::newRow("socket notifiers excluded") << QEventLoop::ProcessEventsFlags(QEventLoop::ExcludeSocketNotifiers) << false;
    QTest::newRow("timers excluded") << QEventLoop::ProcessEventsFlags(QEventLoop::X11ExcludeTimers) << true;
}

void TestDispatcher::excludedSourcesWait()
{
    QFETCH(QEventLoop::ProcessEventsFlags, flags);
    QFETCH(bool, timer);
    Pipe pipe;
    QVERIFY(pipe.valid());
    QVERIFY(pipe.write());
    QSocketNotifier notifier(pipe.readEnd(), QSocketNotifier::Read);
    // Only the source that the row's flags exclude is left ready. A firing of the other kind
    // cannot blur the count.
    notifier.setEnabled(!timer);
    QTimer zero;
    if (timer)
        zero.start(0);
    int fired = 0;
    connect(&notifier, &QSocketNotifier::activated, this, [&] { ++fired; });
    connect(&zero, &QTimer::timeout, this, [&] { ++fired; });
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    for (int i = 0; i < 3; ++i)
        dispatcher->processEvents(flags);
    QCOMPARE(fired, 0);
    // The source was held back and not dropped: the first pass without the flag fires it once.
    QVERIFY(dispatcher->processEvents(QEventLoop::AllEvents));
    QCOMPARE(fired, 1);
    // With nothing left to do, a pass says so.
    notifier.setEnabled(false);
    zero.stop();
    passes(2);
    QVERIFY(!dispatcher->processEvents(QEventLoop::AllEvents));
}

int main(int argc, char *argv[])
{
    // Installed before the application is made, as qm271d-run installs it.
    QCoreApplication::setEventDispatcher(new runner::PollDispatcher);
    // The application makes a dispatcher of its own if none has been set by this point, and a
    // later one could not take its place.
    QCoreApplication application(argc, argv);
    TestDispatcher test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dispatcher.moc"
