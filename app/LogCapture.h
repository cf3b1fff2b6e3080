#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace app {

// The file a log's added lines also go to: opened for appending, never truncated. Lines are
// collected and handed to the kernel together, once a frame; the file is synced when the
// capture ends.
class LogCapture
{
public:
    // Opens (or creates) the file at path; throws exceptions::Exception with the system's
    // reason if it cannot.
    explicit LogCapture(const QString &path);
    ~LogCapture();

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const QString &path() const { return m_path; }

    // Each of the lines (separated by LF) after the stamp (date, time and a tab), ended by LF.
    void add(const QByteArray &stamp, QStringView lines);

    struct Failure
    {
        QString reason;
        qsizetype linesLost;
    };
    // Writes the lines added since the last flush. On failure the file is closed and every
    // later call does nothing.
    std::optional<Failure> flush();

    enum class Sync { Now, Later };
    // Flushes, then syncs and closes the file: at once, or on a worker thread, which reports a
    // failed sync through the error box.
    std::optional<Failure> finish(Sync when);
    // Finishes at once as the window goes away: a failure has no box left to go to and is
    // written to standard error.
    void finishAtExit();

    // The captures under way that write to the file at path (a link followed): a save about to
    // replace that file flushes each, and calls reopen() on each once it has replaced it.
    static std::vector<LogCapture *> writingTo(const QString &path);
    // Writes on at the end of the file now at path, which replaced the one opened. On failure the
    // capture stops (every later call does nothing) and the reason is returned.
    std::optional<QString> reopen();
    bool stopped() const { return m_fd < 0; }

private:
    QString m_path;
    int m_fd = -1;
    QByteArray m_pending;
    QList<qsizetype> m_lineEnds; // where each pending line ends in m_pending
};

} // namespace app
