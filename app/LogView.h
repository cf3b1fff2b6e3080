#pragma once

#include "ByteDump.h"
#include "LayoutRelease.h"
#include "LogChunks.h"
#include "LogTimes.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QMenu;
class QTextBlock;

namespace app {

class BytesWindow;
class LogCapture;
class LogFind;
class LogSearch;

// One of the console's two logs: the text the console adds line by line, which the user may
// also edit. Adding a line costs the same however long the log is; the view follows the end
// and is brought up to date at most once a frame. Its context menu saves the log, shows each
// line's time, finds a text and captures added lines to a file. Each of those jobs is defined in
// a file of its own named for it (LogViewFrame.cpp, LogViewScroll.cpp, ..., LogViewCapture.cpp).
class LogView : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit LogView(QWidget *parent = nullptr);
    ~LogView() override;

    // Adds text as one new line at the end of the log. If the log's last line is not finished
    // (someone typed into it), the text starts on a new line. Control characters show as
    // gateway::appendShown shows them, each line break of the text ending a line.
    //
    // Every line added takes the time when, in milliseconds since the epoch.
    //
    // A received text may come with its reply time: the nanoseconds from the last bytes sent on
    // the connection to its arrival. The bytes are what went over the wire for the text (the
    // read as it came, the send as it went out), kept with its lines as their chunk.
    void appendVisible(const QString &text, qint64 when, std::optional<qint64> replyNs = std::nullopt,
                       QByteArrayView bytes = {});
    void appendVisible(const QString &text);

    // The time a line was added, or none for a line the user typed.
    std::optional<qint64> lineTime(const QTextBlock &line) const { return m_chunks.timeOf(line); }
    // The reply time a line came with, if any.
    std::optional<qint64> lineReplyTime(const QTextBlock &line) const { return m_chunks.replyOf(line); }
    // The chunks the lines came as, with their bytes.
    const LineChunks &chunks() const { return m_chunks; }

    // What a gutter at the left edge shows of each line: its time, its reply time, or nothing.
    enum class Gutter { None, Times, ReplyTimes };
    Gutter gutterShown() const;
    bool timesShown() const { return gutterShown() == Gutter::Times; }
    void setTimesShown(bool shown);
    bool replyTimesShown() const { return gutterShown() == Gutter::ReplyTimes; }
    void setReplyTimesShown(bool shown);
    // Whether the menu offers Show Reply Times (the receive log's does).
    void offerReplyTimes(bool offered) { m_replyTimesOffered = offered; }

    // Show Bytes: a window beside the console's showing the bytes of the lines selected, or of
    // the line at the cursor, following the selection as it changes. The log's chunks went this
    // way; traffic gives the connection's counts for the window's header.
    void setDirection(Direction direction) { m_direction = direction; }
    Direction direction() const { return m_direction; }
    void setTraffic(std::function<Traffic()> traffic) { m_traffic = std::move(traffic); }
    void setBytesShown(bool shown);
    bool bytesShown() const;
    BytesWindow *bytesWindow() const;
    // What the window shows for the selection now: the dump and a note of what it leaves out.
    std::pair<QString, QString> selectedBytes() const;
    // At most this many chunks, and this many of their bytes, are shown at once.
    static constexpr qint64 bytesShownChunks = 10000;
    static constexpr qint64 bytesShownBytes = 1 << 20;

    // The log's whole text as a file keeps it: UTF-8, every line ended by LF, control pictures
    // as they are shown, a line wrapped on screen as one line. While times or reply times are
    // shown each line starts with its time, or its reply time, and a tab (an empty field for a
    // line without). An empty log gives an empty file.
    QByteArray fileContents() const;
    // Asks for a file and writes fileContents() to it; nothing happens if the user cancels.
    void saveAs();

    // The standard context menu with the log's own entries below it.
    std::unique_ptr<QMenu> createContextMenu();

    // The find bar, inside the pane at its bottom. While it is open, added lines do not pull
    // the view to the end.
    void openFind();
    void closeFind();
    bool findOpen() const { return m_find != nullptr; }
    LogFind *finder() const { return m_find.get(); }
    LogSearch *search() const { return m_search.get(); }

    // From now on every line added goes to the end of the file at path too, with its date and
    // time; throws exceptions::Exception with the system's reason if the file cannot be opened.
    void startCapture(const QString &path);
    // Writes what is left, then syncs and closes the file away from the UI thread.
    void stopCapture();
    bool capturing() const;
    // Asks for a file and starts capturing, or stops a capture under way.
    void toggleCapture();

    // Brings the view up to date with the lines added, as the next frame would.
    void showAppends();

protected:
    bool viewportEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // The view is brought up to date at most once in this many milliseconds.
    static constexpr int frameMs = 16;

    void appendsMade(int firstPosition);
    // Tells the document's listeners (the view, the search) once of the appends they did not hear.
    void tellListeners();
    void captureLines(QStringView lines, qint64 when, std::optional<qint64> replyNs);
    void showGutter(Gutter gutter);
    // Whether the view draws nothing over its text (no cursor, selection or find's highlights),
    // so that what it shows reaches no further right than its glyphs.
    bool drawsOnlyText() const;
    // Where the pixels of text that ends at textRight stop.
    int textReach(qreal textRight) const;
    bool scrollTextOnly(int firstAdded);
    void repaintFrom(int position);
    void releaseLayouts(int keepTo);
    void placeMargins();
    void visibleTimes(int top, int bottom, bool replies,
                      const std::function<void(const TimeGutter::VisibleLine &)> &line);
    void showMatch(int position, int length);
    void dropMatchShown();
    void highlightMatches();
    void reportCaptureFailure(const QString &reason, qsizetype linesLost);
    void followSelection();

    // Where appends go: the document moves it along with every edit, so it stays at the end.
    QTextCursor m_end;
    QTimer m_frame;
    QElapsedTimer m_lastShown;
    int m_unshownFrom = -1;   // first position added since the view was last brought up to date
    bool m_unshownPainted = false; // the viewport painted since then
    // What the document's listeners have not heard yet: the line count and the view's cursor
    // position when the first unheard append came.
    int m_unheardBlockCount = -1;
    int m_unheardCursorPosition = -1;
    LineChunks m_chunks;
    LayoutRelease m_release;
    std::unique_ptr<TimeGutter> m_gutter;
    bool m_replyTimesOffered = false;
    std::unique_ptr<LogSearch> m_search;
    std::unique_ptr<LogFind> m_find;
    // The matches highlighted, and their length: both decide what the highlights look like.
    std::vector<int> m_highlighted;
    qsizetype m_highlightedLength = 0;
    // The match the search last selected: its position and length.
    std::optional<std::pair<int, int>> m_matchShown;
    std::unique_ptr<LogCapture> m_capture;
    Direction m_direction = Direction::Received;
    std::function<Traffic()> m_traffic;
    QPointer<BytesWindow> m_bytes;
    // The selection's bytes are shown again at most once a frame however fast it changes.
    QTimer m_bytesFollow;
};

} // namespace app
