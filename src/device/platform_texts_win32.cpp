#include "device/platform_texts.h"

namespace relvane {

const PlatformTexts& platform_texts() {
  static constexpr PlatformTexts kTexts{
      "Insert the card and wait a few seconds. Internal drives and the Windows drive are never listed.",
      "Windows only lets administrators read a card sector by sector. Relvane asks for that right to read. It "
      "still cannot write to the card.",
      "If Windows offers to format the card or to scan and fix it, choose Cancel. Both write to the card.",
      "I have stopped using this card, and I will not format it or let Windows repair it.",
      "no drive letter",
      ":",
  };
  return kTexts;
}

}  // namespace relvane
