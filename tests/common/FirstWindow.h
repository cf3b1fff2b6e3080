#pragma once

#include "Unit1.h"

#include <QTest>

// Shows one console window and closes it again. Some platform plugins (xcb among them) open
// descriptors of their own the first time a window is shown and keep them: a test that counts
// the process's descriptors calls this first, so that those do not count as leaks.
inline bool showFirstWindow()
{
    TForm1 form;
    form.show();
    return QTest::qWaitForWindowExposed(&form);
}
