// Starts the boot trace like the app's entry, records the steps given as "phase=detail" arguments
// (a phase starting with "js:" goes through the front-end command), then prints what
// `read_boot_trace` answers on stdout.
#include <cstdio>
#include <string>

#include "boot_trace/boot_trace.hpp"

int main(int argc, char** argv) {
  boot_trace::init();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    std::string phase = arg.substr(0, eq), detail = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (phase.starts_with("js:"))
      boot_trace::boot_trace(phase.substr(3), detail);
    else
      boot_trace::step(phase, detail);
  }
  std::fputs(boot_trace::read_boot_trace().c_str(), stdout);
  return 0;
}
