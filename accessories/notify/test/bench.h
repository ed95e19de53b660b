/*
 * Fixture for the notify tests: start() sets parameters before init() reads them, and run()
 * updates every 20 ms.
 */
#pragma once

#include "accessories/notify/notify.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"

#include <algorithm>
#include <gtest/gtest.h>

/// The manager, run at its rate.
class NotifyBench : public testing::Test {
protected:
    void start(test::Params::Settings settings = {})
    {
        params.set(settings);
        notify.init();
    }

    void run(test::Duration duration)
    {
        test::run_for(duration, 20ms, [this] { notify.update(); });
    }

    // Declared before `params`, whose constructor takes it.
    QX_Notify notify;
    test::Params params{"NTF_", notify};
    NotifyFlags& flags = QX_Notify::flags;
};
