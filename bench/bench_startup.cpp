// Start-up to the first frame of the real window, against a minimal Qt window: each start is
// a fresh process, timed from launch until its first frame is complete.
#include "Application.h"
#include "BenchUtil.h"
#include "Unit1.h"

#include <QApplication>
#include <QLabel>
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
    while (!child.readAllStandardOutput().contains("shown"))
        child.waitForReadyRead(-1);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    child.waitForFinished(-1);
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 2 && qstrcmp(argv[1], "--form") == 0) {
        FirstFrame frame;
        return app::Run(argc, argv, [&] {
            auto form = std::make_unique<TForm1>();
            form->installEventFilter(&frame);
            return form;
        });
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
    constexpr int rounds = 25;
    std::vector<double> form;
    std::vector<double> minimal;
    std::vector<double> label;
    for (int round = 0; round < rounds; ++round) {
        form.push_back(timeStart(QStringLiteral("--form")));
        minimal.push_back(timeStart(QStringLiteral("--minimal")));
        label.push_back(timeStart(QStringLiteral("--label")));
    }
    std::printf("start-up to first frame (median of %d): window %.0f ms, minimal Qt window %.0f ms; ratio %.2f "
                "(target <= 1.3)\n",
                rounds, median(form) * 1000, median(minimal) * 1000, median(form) / median(minimal));
    std::printf("  minimal window with one Chinese caption %.0f ms; window against it %.2f (target <= 1.15)\n",
                median(label) * 1000, median(form) / median(label));
    return 0;
}
