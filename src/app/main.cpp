// Process entry. Until the windows land, the executable sets up its log and exits.
#include "lib/log.hpp"

int main() {
  using namespace quillmere;
  lib::set_thread_name("main");
  lib::init_app_log({lib::default_log_dir("com.quillmere.desktop"), "Quillmere", "2026.1110.13"});
  lib::log_line("exit");
  return 0;
}
