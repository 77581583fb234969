// The window thread's side of the listener hand-off, on Qt's event loop:
// each queued call wakes the loop, which then runs the pending calls.
#pragma once

#include <QObject>

#include "net/dispatcher.h"

namespace kx {

class QtDispatcher : public Dispatcher {
public:
    QtDispatcher();
    ~QtDispatcher() override;

protected:
    void Wake() override;

private:
    QObject receiver_;  // lives on the window thread; posted calls die with it
};

}  // namespace kx
