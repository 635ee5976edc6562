#include "app/frame_memory.h"

#include <imgui.h>

#include <cstring>

namespace relvane::app {

namespace {

template <typename T>
void append(std::vector<unsigned char>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

void append_bytes(std::vector<unsigned char>& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

}  // namespace

bool FrameMemory::changed(const ImDrawData& frame, std::uint64_t textures) {
  // The frame as plain bytes: what each draw command draws (vertices,
  // indices, clip rectangle, texture) and where the frame goes. The
  // comparison is exact; a hash could call two different frames equal.
  next_.clear();
  append(next_, textures);
  append(next_, frame.DisplayPos);
  append(next_, frame.DisplaySize);
  append(next_, frame.FramebufferScale);
  for (int n = 0; n < frame.CmdListsCount; ++n) {
    const ImDrawList& list = *frame.CmdLists[n];
    append(next_, list.VtxBuffer.Size);
    append_bytes(next_, list.VtxBuffer.Data, sizeof(ImDrawVert) * static_cast<std::size_t>(list.VtxBuffer.Size));
    append(next_, list.IdxBuffer.Size);
    append_bytes(next_, list.IdxBuffer.Data, sizeof(ImDrawIdx) * static_cast<std::size_t>(list.IdxBuffer.Size));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      append(next_, cmd.ClipRect);
      append(next_, cmd.TextureId);
      append(next_, cmd.VtxOffset);
      append(next_, cmd.IdxOffset);
      append(next_, cmd.ElemCount);
      append(next_, cmd.UserCallback != nullptr);
    }
  }
  const bool same = valid_ && next_.size() == last_.size() && std::memcmp(next_.data(), last_.data(), next_.size()) == 0;
  last_.swap(next_);
  valid_ = true;
  return !same;
}

}  // namespace relvane::app
