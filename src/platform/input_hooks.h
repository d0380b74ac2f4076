// Low-level keyboard and mouse hooks: every key and pointer-button event of the desktop,
// seen before (or, where the platform cannot intercept, beside) the application that gets it.
// On X11 the events are XInput2 raw events (src/platform/linux/x11_input_hooks.cpp); the
// double for tests is src/platform/memory/memory_input_hooks.h.
//
// A hook runs on a thread its owner provides: `run` installs it on the calling thread,
// reports the installation once, then calls the procedure for every event on that thread
// until `stop` is called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ground/error.h"
#include "platform/clock.h"
#include "platform/key_codes.h"

namespace sorv_lib::platform {

struct KeyInput {
  vk::Code key = vk::kUnknown;  // left and right modifier keys have codes of their own
  bool down = false;
  bool injected = false;  // sent by this program itself (typed text, paste keys), told by
                          // what it sent: another program's synthetic keys are not injected
  MonoTime at{};
};

enum class PointerButton { Middle, X1, X2 };

struct ButtonInput {
  PointerButton button = PointerButton::Middle;
  bool down = false;
  bool injected = false;  // sent by this program itself (on X11 it sends no buttons)
  MonoTime at{};
};

// Answers whether the event is swallowed (kept from every other program).
using KeyProc = std::function<bool(const KeyInput&)>;
using ButtonProc = std::function<bool(const ButtonInput&)>;
// The installation report: success once the hook sees events, or why it cannot.
using HookInstalled = std::function<void(Result<void>)>;

class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  // Blocks: installs, reports, delivers events until stop(), uninstalls, returns. A failed
  // installation reports its error and returns at once. Call once.
  virtual void run(KeyProc proc, HookInstalled installed) = 0;
  // Makes run() return soon; safe from any thread, before or during run().
  virtual void stop() = 0;
};

class MouseHook {
 public:
  virtual ~MouseHook() = default;
  virtual void run(ButtonProc proc, HookInstalled installed) = 0;
  virtual void stop() = 0;
  // The buttons this hook keeps from other programs from now on (on X11 a button grab: the
  // swallowing is arranged ahead, since a raw event cannot be taken back). Any thread.
  virtual void hold_buttons(std::vector<PointerButton> buttons) = 0;
};

// Makes hooks; each hook is installed by its own run().
class InputHooks {
 public:
  virtual ~InputHooks() = default;
  virtual std::unique_ptr<KeyboardHook> keyboard_hook() = 0;
  virtual std::unique_ptr<MouseHook> mouse_hook() = 0;
};

// Hooks on the X display named by $DISPLAY (XInput 2.2 raw events). Key presses cannot be
// swallowed there: a key another client grabbed is observed only. Events are stamped with
// `clock`'s monotonic time (the steady clock when null).
std::shared_ptr<InputHooks> make_x11_input_hooks(std::shared_ptr<Clock> clock = nullptr);

}  // namespace sorv_lib::platform
