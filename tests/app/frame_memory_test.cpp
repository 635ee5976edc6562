#include "app/frame_memory.h"

#include <imgui.h>

#include <string>

#include <gtest/gtest.h>

namespace relvane::app {
namespace {

class FrameMemoryTest : public ::testing::Test {
 protected:
  FrameMemoryTest() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(400, 300);
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~FrameMemoryTest() override { ImGui::DestroyContext(context_); }

  // Draws one frame with `text` in a window and asks the memory about it.
  bool draw(const std::string& text, std::uint64_t textures = 0) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::Begin("page");
    ImGui::TextUnformatted(text.c_str());
    ImGui::End();
    ImGui::Render();
    return memory_.changed(*ImGui::GetDrawData(), textures);
  }

  ImGuiContext* context_;
  FrameMemory memory_;
};

TEST_F(FrameMemoryTest, OnlyAFrameThatDrawsSomethingElseCountsAsChanged) {
  EXPECT_TRUE(draw("41% copied"));  // nothing shown yet
  for (int i = 0; i < 3; ++i) draw("41% copied");  // the window settles its size
  EXPECT_FALSE(draw("41% copied"));
  EXPECT_TRUE(draw("42% copied"));
  EXPECT_FALSE(draw("42% copied"));

  // A new texture under the same drawing (a recycled texture name) counts.
  EXPECT_TRUE(draw("42% copied", 1));
  EXPECT_FALSE(draw("42% copied", 1));

  // After the window was uncovered the next frame is presented again.
  memory_.forget();
  EXPECT_TRUE(draw("42% copied", 1));

  ImGui::GetIO().DisplaySize = ImVec2(500, 300);
  EXPECT_TRUE(draw("42% copied", 1));
}

}  // namespace
}  // namespace relvane::app
