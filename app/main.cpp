// The program's entry point: hardens the process, then hands the embedded page and icon to the
// start-up routine.
#include "app/embedded_assets.h"
#include "app/startup.h"
#include "platform/process_hardening.h"

int main() {
  nimbra::platform::harden_process();  // before any other code runs or loads
  nimbra::run_application({nimbra::embedded_page_files(), nimbra::embedded_app_icon()});
}
