#pragma once

namespace tavrin::gui {

// Sets up the log, reads the command line, opens the window and runs its event loop. Returns
// only through the process ending when the window has gone.
[[noreturn]] void run(int argc, char** argv);

}  // namespace tavrin::gui
