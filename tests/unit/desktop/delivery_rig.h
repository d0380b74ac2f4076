// A Delivery over doubles: a fake clock that sleeps move, scripted windows, recorded input, a
// clipboard played by the test, and spawned jobs that run only when the test says.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "desktop/delivery.h"
#include "platform/memory/fake_clock.h"
#include "platform/memory/memory_desktop.h"
#include "support/recording_delivery_host.h"

namespace sorv_test {

// Windows every test can use.
enum : sorv_lib::platform::WindowId {
  kEditor = 11,  // gedit
  kOtherEditor = 12,
  kDesktop = 13,    // the desktop background (a shell surface)
  kXterm = 14,      // pastes the primary selection with Shift+Insert
  kGnomeTerm = 15,  // pastes with Ctrl+Shift+V
  kOddTerm = 16,    // a terminal with no known paste chord
  kChromium = 17,
  kCode = 18,
};

struct DeliveryRig {
  std::shared_ptr<sorv_lib::platform::FakeClock> clock =
      std::make_shared<sorv_lib::platform::FakeClock>();
  std::shared_ptr<sorv_lib::platform::MemoryDesktopWindows> windows =
      std::make_shared<sorv_lib::platform::MemoryDesktopWindows>();
  std::shared_ptr<sorv_lib::platform::MemoryAccessibility> accessibility =
      std::make_shared<sorv_lib::platform::MemoryAccessibility>();
  std::shared_ptr<sorv_lib::platform::MemoryInputSender> input =
      std::make_shared<sorv_lib::platform::MemoryInputSender>();
  std::shared_ptr<sorv_lib::platform::MemoryClipboardHost> clipboard =
      std::make_shared<sorv_lib::platform::MemoryClipboardHost>();
  std::shared_ptr<RecordingDeliveryHost> host = std::make_shared<RecordingDeliveryHost>();
  std::shared_ptr<std::deque<std::function<void()>>> jobs =
      std::make_shared<std::deque<std::function<void()>>>();
  std::shared_ptr<sorv_lib::desktop::Delivery> delivery;

  DeliveryRig() {
    using sorv_lib::platform::PasteKeys;
    using sorv_lib::platform::WindowFacts;
    windows->set_facts(kEditor, WindowFacts{"gedit", "", "notes.txt - gedit", "Gedit", 101});
    windows->set_facts(kOtherEditor,
                       WindowFacts{"mousepad", "", "todo - Mousepad", "Mousepad", 102});
    WindowFacts desktop{"pcmanfm", "", "pcmanfm", "Pcmanfm", 103};
    desktop.shell = true;
    windows->set_facts(kDesktop, desktop);
    WindowFacts xterm{"xterm", "windowsterminal.exe", "bash", "XTerm", 104};
    xterm.paste_keys = PasteKeys::ShiftInsert;
    windows->set_facts(kXterm, xterm);
    WindowFacts gnome{"gnome-terminal-server", "windowsterminal.exe", "~", "Gnome-terminal", 105};
    gnome.paste_keys = PasteKeys::CtrlShiftV;
    windows->set_facts(kGnomeTerm, gnome);
    windows->set_facts(kOddTerm, WindowFacts{"oddterm", "conhost.exe", "sh", "Oddterm", 106});
    windows->set_facts(kChromium,
                       WindowFacts{"chromium", "chrome.exe", "Inbox - Gmail", "Chromium", 107});
    windows->set_facts(kCode, WindowFacts{"code", "code.exe", "main.cpp - Code", "Code", 108});
    windows->set_foreground(kEditor);

    sorv_lib::desktop::DeliveryServices services;
    services.windows = windows;
    services.accessibility = accessibility;
    services.input = input;
    services.clipboard = clipboard;
    services.clock = clock;
    services.host = host;
    services.sleep = [clock = clock](std::chrono::milliseconds d) { clock->advance(d); };
    services.spawn = [jobs = jobs](std::function<void()> job) { jobs->push_back(std::move(job)); };
    delivery = sorv_lib::desktop::Delivery::create(std::move(services));
  }

  // Jobs never run hold the delivery, which holds the queue: let go of them.
  ~DeliveryRig() { jobs->clear(); }

  // Runs the spawned jobs (and the jobs they spawn) in order; returns how many ran.
  int run_jobs() {
    int n = 0;
    while (!jobs->empty()) {
      auto job = std::move(jobs->front());
      jobs->pop_front();
      job();
      ++n;
    }
    return n;
  }

  // Moves time in timer periods, firing the owner's timer after each step, until `total` has
  // passed or the timer stops.
  void tick_for(std::chrono::milliseconds total) {
    const auto step = std::chrono::milliseconds(200);
    for (auto t = std::chrono::milliseconds(0); t < total; t += step) {
      if (!clipboard->timer()) return;
      clock->advance(step);
      clipboard->fire_timer();
    }
  }
};

}  // namespace sorv_test
