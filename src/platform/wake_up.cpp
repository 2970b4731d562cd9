// Bringing the program's window to the front, which only the shell can do.
#include <iostream>
#include <mutex>

#include "platform/platform.h"

namespace quorlin {
namespace platform {
namespace {

// Leaf lock: held only to swap or copy the hook, never while it runs.
std::mutex& hook_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: any thread may call at exit
  return *m;
}
WakeUpHook& installed_hook() {
  static WakeUpHook* hook = new WakeUpHook;
  return *hook;
}

}  // namespace

void wake_up_app() {
  std::cout << "wake up called" << std::endl;
  WakeUpHook hook;
  {
    std::lock_guard<std::mutex> guard(hook_mutex());
    hook = installed_hook();
  }
  if (hook) hook();
}

void install_wake_up_hook(WakeUpHook hook) {
  std::lock_guard<std::mutex> guard(hook_mutex());
  installed_hook() = std::move(hook);
}

}  // namespace platform
}  // namespace quorlin
