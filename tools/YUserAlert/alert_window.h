// The alert's window: texts, buttons, a progress indicator and a countdown, steered by the
// agent's control markers while it is up.
#pragma once

#include "control.h"
#include "options.h"

// Shows the alert and runs until it ends (a button, Escape, the countdown, the agent's EXIT
// marker or a signal); returns the answer it ended with. GTK must be initialised.
Answer RunAlertWindow(const Options& options, ControlMarkers* control);
