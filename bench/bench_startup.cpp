// Start-up to the first frame of the real window, against the same controls built plainly: the
// form description's setupUi on a bare QMainWindow, shown, with no application layer. Beside it,
// as information, a minimal Qt window and one with a Chinese caption. Each start is a fresh
// process, timed from launch until its first frame is complete.
#include "Application.h"
#include "BenchUtil.h"
#include "Unit1.h"
#include "ui_Unit1.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QProcess>
#include <QWidget>

#include <cstdio>

namespace {

// Reports when the first frame of the window it watches is complete, then closes that window.
// The window's own paint event comes before any of its children are painted, so the frame is
// complete only when the event loop runs again after it.
class FirstFrame : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            auto *window = qobject_cast<QWidget *>(watched);
            QTimer::singleShot(0, window, [window] {
                std::printf("shown\n");
                std::fflush(stdout);
                window->close();
            });
        }
        return false;
    }

private:
    bool m_seen = false;
};

double timeStart(const QString &mode)
{
    QProcess child;
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(), {mode});
    QByteArray output;
    while (!output.contains("shown")) {
        if (!child.waitForReadyRead(-1) && child.state() == QProcess::NotRunning) {
            benchFailed() = true;
            std::fprintf(stderr, "FAILED: %s ended before its first frame\n", qUtf8Printable(mode));
            return 0;
        }
        output += child.readAllStandardOutput();
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    child.waitForFinished(-1);
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    choosePlatform();
    if (argc == 2 && qstrcmp(argv[1], "--form") == 0) {
        FirstFrame frame;
        return app::Run(argc, argv, [&] {
            auto form = std::make_unique<TForm1>();
            form->installEventFilter(&frame);
            return form;
        });
    }
    if (argc == 2 && qstrcmp(argv[1], "--controls") == 0) {
        QApplication application(argc, argv);
        FirstFrame frame;
        QMainWindow window;
        window.installEventFilter(&frame);
        // The console's fonts, named as it names them: without them the captions would draw in
        // other faces, found by a fallback search that costs more than the console's choice.
        QFont font = window.font();
        font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC"),
                          QStringLiteral("WenQuanYi Micro Hei")});
        font.setPointSize(8);
        window.setFont(font);
        Ui::TForm1 controls;
        controls.setupUi(&window);
        window.show();
        return QApplication::exec();
    }
    if (argc == 2 && (qstrcmp(argv[1], "--minimal") == 0 || qstrcmp(argv[1], "--label") == 0)) {
        QApplication application(argc, argv);
        FirstFrame frame;
        QWidget window;
        window.installEventFilter(&frame);
        // The same window with one caption in the console's fonts: what drawing any text costs.
        QLabel label(&window);
        // As large as the console's window (980 x 656 below its menu bar): the first paint fills
        // the whole window, and on these machines touching that much fresh memory costs
        // milliseconds that no start-up work of the console's could save.
        window.resize(980, 680);
        if (qstrcmp(argv[1], "--label") == 0) {
            QFont font = window.font();
            font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
            font.setPointSize(8);
            window.setFont(font);
            label.setText(QStringLiteral("主机网络参数设置"));
        }
        window.show();
        return QApplication::exec();
    }

    QCoreApplication application(argc, argv);
    stayOnThisCore();
    const int rounds = roundsOr(25);
    std::vector<double> form, controls, minimal, label;
    for (int round = 0; round < rounds; ++round) {
        form.push_back(timeStart(QStringLiteral("--form")));
        controls.push_back(timeStart(QStringLiteral("--controls")));
        minimal.push_back(timeStart(QStringLiteral("--minimal")));
        label.push_back(timeStart(QStringLiteral("--label")));
    }
    FigureTable table("Start-up",
                      QStringLiteral("From launch to the end of the first frame (the event loop running again after "
                                     "the window's first paint), each start a fresh process, the four kinds in turn "
                                     "on one core; medians of %1 starts. The plain controls: `Ui::TForm1::setupUi` on "
                                     "a bare `QMainWindow` in the console's fonts, shown, with no application layer. "
                                     "The minimal windows are as large as the console's.")
                          .arg(rounds));
    const double ratio = median(form) / median(controls);
    table.row(QStringLiteral("Start-up, the console against the same controls built plainly"),
              QString::asprintf("%.0f ms against %.0f ms: ratio %.2f", median(form) * 1000, median(controls) * 1000,
                                ratio),
              QStringLiteral("≤ 1.1"), ratio <= 1.1);
    table.row(QStringLiteral("Start-up, the console against a minimal Qt window"),
              QString::asprintf("%.0f ms against %.0f ms: ratio %.2f", median(form) * 1000, median(minimal) * 1000,
                                median(form) / median(minimal)));
    table.row(QStringLiteral("Start-up, the console against a minimal window with one Chinese caption"),
              QString::asprintf("%.0f ms against %.0f ms: ratio %.2f", median(form) * 1000, median(label) * 1000,
                                median(form) / median(label)));
    return benchStatus();
}
