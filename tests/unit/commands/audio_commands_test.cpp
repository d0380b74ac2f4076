/*
 * Checks that list_mics, run through the real dispatcher, answers with only the capture devices
 * (Desk Mic, then Headset) and marks just the one set as default input.
 */
#include <gtest/gtest.h>

#include "unit/commands/command_fixture.h"

namespace {

using sorv_lib::platform::MemoryAudioDevice;

class AudioCommandsTest : public sorv_test::CommandFixture {};

TEST_F(AudioCommandsTest, ListMicsNamesTheCaptureDevicesAndTheDefault) {
  auto desk = MemoryAudioDevice::capture("Desk Mic");
  auto headset = MemoryAudioDevice::capture("Headset");
  mem.audio->add(desk);
  mem.audio->add(headset);
  mem.audio->add(MemoryAudioDevice::render("Speakers"));
  mem.audio->set_default_input(headset);

  auto inv = invoke("list_mics");
  auto answer = inv.get();
  ASSERT_TRUE(answer.ok) << answer.json;
  auto mics = nlohmann::json::parse(answer.json);
  ASSERT_EQ(mics.size(), 2u) << mics;
  EXPECT_EQ(mics[0]["name"], "Desk Mic");
  EXPECT_EQ(mics[0]["is_default"], false);
  EXPECT_EQ(mics[1]["name"], "Headset");
  EXPECT_EQ(mics[1]["is_default"], true);
  // Checked on the raw text because the parsed nlohmann::json sorts its keys, which would hide
  // whether "id" is sent first.
  EXPECT_TRUE(answer.json.starts_with(R"([{"id":)")) << answer.json;
}

}  // namespace
