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
