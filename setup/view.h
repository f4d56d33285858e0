// The setup program's windows in FLTK: a thin view over the wizard and the
// uninstall models (wizard.h). Widgets are placed by the box layout the
// windows are designed with (margins, spacing, fixed heights), drawn from
// the models' state after every action, and every action goes to a model.
#pragma once

#include <string>

#include "setup/install.h"
#include "setup/settings.h"

namespace vw::setup {

// Runs the install wizard until its window closes; the exit code.
int runWizard(Engine& engine);
// Asks, removes with a progress window, reports; the exit code.
int runUninstall(Engine& engine);

}  // namespace vw::setup
