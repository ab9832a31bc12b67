// The program's entry point: hands the embedded page and icon to the start-up routine.
#include "app/embedded_assets.h"
#include "app/startup.h"

int main() {
  nimbra::run_application({nimbra::embedded_page_files(), nimbra::embedded_app_icon()});
}
