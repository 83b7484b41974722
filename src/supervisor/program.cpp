#include "agent/config.h"
#include "sentry/hub.h"
#include "supervisor/main.h"
#include "utils/os.h"

int main(int argc, char** argv) {
  // Each component sets itself up before the run; the release table comes first because
  // its one message must precede anything else the process writes.
  utils::Init();
  agent::Init();
  sentry::Init();
  supervisor::Init();
  supervisor::Main(argc, argv);
  return 1;  // osExit does not return
}
