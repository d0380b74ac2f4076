#include <gtest/gtest.h>

#include "audio/mic_check.h"

using sorv_lib::mic_check::device_category;
using sorv_lib::mic_check::device_hash;

TEST(MicCheck, DeviceCategoryByKeywordGroups) {
  struct Case {
    const char* name;
    const char* category;
  };
  for (auto c :
       {Case{"Microphone Array (Realtek(R) Audio)", "builtin_array"},
        Case{"CABLE Output (VB-Audio Virtual Cable)", "virtual"},
        Case{"Headset (AirPods Pro Hands-Free)", "bluetooth"}, Case{"Blue Yeti", "usb"},
        Case{"My Mic Blue", "unknown"},
        Case{"VoiceMeeter Output (USB)", "virtual"},  // earlier group wins
        Case{"Bluetooth USB dongle", "bluetooth"}, Case{"WAVE:XLR", "usb"},
        Case{"Sennheiser PC 8", "usb"}, Case{"Built-in Audio Analog Stereo", "builtin_array"},
        Case{"Monitor of Null Output", "unknown"}, Case{"", "unknown"}}) {
    EXPECT_EQ(device_category(c.name), c.category) << c.name;
  }
}

TEST(MicCheck, DeviceHashIsFnv1aOfTheBytes) {
  EXPECT_EQ(device_hash(""), "cbf29ce484222325");
  EXPECT_EQ(device_hash("a"), "af63dc4c8601ec8c");
  EXPECT_NE(device_hash("Blue Yeti"), device_hash("blue yeti"));  // no case folding
  EXPECT_EQ(device_hash("Mikrofon (Äußeres)").size(), 16u);
}

namespace {

using sorv_lib::mic_check::MicVerdict;
using sorv_lib::mic_check::MicWatch;
using sorv_lib::vad::AudioStats;
using Seconds = std::chrono::seconds;

sorv_lib::mic_check::MonoTime at(int seconds) {
  return sorv_lib::mic_check::MonoTime(Seconds(10'000 + seconds));
}

AudioStats levels(float peak, float active, float noise) {
  return AudioStats{peak, active, noise, 0};
}

}  // namespace

TEST(MicCheck, DecisionsAcrossTakes) {
  struct Take {
    const char* device;
    AudioStats stats;
    int at_seconds;
    bool denied;
    MicVerdict verdict;
    unsigned run;
    bool poor;
  };
  // One sequence on one watch: the history and the repeat count carry from take to take.
  const Take takes[] = {
      // A silent take on a device with no history is muted (blocked when the system says no).
      {"quiet", levels(-95, -95, -100), 0, false, MicVerdict::Muted, 0, false},
      {"quiet", levels(-95, -95, -100), 1, true, MicVerdict::Blocked, 0, false},
      // Three normal takes with very low noise floors...
      {"quiet", levels(-3, -20, -100), 2, false, MicVerdict::Normal, 0, false},
      {"quiet", levels(-3, -20, -98), 3, false, MicVerdict::Normal, 0, false},
      {"quiet", levels(-3, -20, -97), 4, false, MicVerdict::Normal, 0, false},
      // ... make a silent take there "no sound" instead of "muted"; another device is muted.
      {"quiet", levels(-95, -95, -100), 100, false, MicVerdict::NoSound, 1, false},
      {"other", levels(-95, -95, -100), 101, false, MicVerdict::Muted, 0, false},
      // Muted reset the run; then three no-sound takes 100 s apart count 1, 2, 3 ...
      {"quiet", levels(-70, -70, -75), 200, false, MicVerdict::NoSound, 1, false},
      {"quiet", levels(-70, -70, -75), 300, false, MicVerdict::NoSound, 2, false},
      {"quiet", levels(-70, -70, -75), 400, false, MicVerdict::NoSound, 3, false},
      // ... and one 121 s later starts again.
      {"quiet", levels(-70, -70, -75), 521, false, MicVerdict::NoSound, 1, false},
      // Quiet but clear speech (SNR 12 dB and more) is a normal take.
      {"quiet", levels(-50, -70, -82), 522, false, MicVerdict::Normal, 0, true},
      // Poor levels are reported: clipping, a weak voice, a low SNR.
      {"loud", levels(-0.5f, -20, -50), 600, false, MicVerdict::Normal, 0, true},
      {"loud", levels(-3, -45, -90), 601, false, MicVerdict::Normal, 0, true},
      {"loud", levels(-3, -20, -25), 602, false, MicVerdict::Normal, 0, true},
      {"loud", levels(-3, -20, -50), 603, false, MicVerdict::Normal, 0, false},
      // A level that is not a number fails every comparison: a normal take.
      {"loud", levels(-3, std::nanf(""), -50), 604, false, MicVerdict::Normal, 0, false},
  };
  MicWatch watch;
  int i = 0;
  for (const auto& t : takes) {
    const auto d = watch.decide(device_hash(t.device), t.stats, at(t.at_seconds),
                                [&] { return t.denied; });
    EXPECT_EQ(d.verdict, t.verdict) << "take " << i;
    EXPECT_EQ(d.run, t.run) << "take " << i;
    EXPECT_EQ(d.poor_levels, t.poor) << "take " << i;
    ++i;
  }
  // The history keeps the last 8 values per device.
  for (int k = 0; k < 12; ++k) (void)watch.decide("k", levels(-3, -20, -60 - k), at(700), [] { return false; });
  EXPECT_EQ(watch.snapshot().noise_history.at("k").size(), 8u);
  EXPECT_FLOAT_EQ(*sorv_lib::mic_check::device_history_median(watch.snapshot(), "k"), -67);
}

TEST(MicCheck, ProfileRoundsLevelsToOneDecimal) {
  const auto p = sorv_lib::mic_check::audio_profile(
      "Blue Yeti", 48000, AudioStats{-0.54f, -20.26f, -60.0f, std::numeric_limits<float>::infinity()},
      1234);
  EXPECT_EQ(p.dump(),
            R"({"sample_rate":48000,"device_category":"usb","device_hash":")" +
                device_hash("Blue Yeti") +
                R"(","peak_dbfs":-0.5,"active_dbfs":-20.299999237060547,"noise_dbfs":-60.0,)"
                R"("gain_db":null,"snr_db":39.70000076293945,"duration_ms":1234})");
}
