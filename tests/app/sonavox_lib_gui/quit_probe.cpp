// Sonavox as the program starts it (sonavox_lib::run), plus a way in for the quit test: after
// setup it reads "eval <js>" lines on stdin and runs each in the HUD page, holding the app weakly
// like every other thread.
#include <iostream>
#include <string>
#include <thread>

#include "sonavox_lib/run.hpp"

int main() {
  sonavox_lib::end_process(sonavox_lib::run([](const shell::AppHandlePtr& app) {
    std::thread([app = shell::AppRef(app)] {
      for (std::string line; std::getline(std::cin, line);) {
        if (!line.starts_with("eval ")) continue;
        auto strong = app.lock();
        if (!strong) return;
        if (auto hud = strong->get_window("hud")) (void)hud->eval(line.substr(5));
      }
    }).detach();
  }));
}
