#pragma once

#include "Application.h"

#include "exceptions/Guard.h"

#include <QStringList>

// Records the boxes the window would show instead of showing them, with escaped exceptions
// routed to the error box as the application routes them.
struct BoxRecorder
{
    BoxRecorder()
    {
        m_previous = app::setMessageBoxSink([this](const app::MessageBoxRequest &box) { boxes << box; });
        exceptions::setExceptionHandler(&app::ShowException);
    }
    ~BoxRecorder()
    {
        exceptions::setExceptionHandler({});
        app::setMessageBoxSink(m_previous);
    }
    BoxRecorder(const BoxRecorder &) = delete;
    BoxRecorder &operator=(const BoxRecorder &) = delete;

    QStringList texts() const
    {
        QStringList list;
        for (const auto &box : boxes)
            list << box.text;
        return list;
    }

    QList<app::MessageBoxRequest> boxes;

private:
    app::MessageBoxSink m_previous;
};
