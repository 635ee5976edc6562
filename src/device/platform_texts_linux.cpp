/*
 * Supplies the Linux wording of the sentences that differ by platform, as one constant table
 * shared by every caller.
 */
#include "device/platform_texts.h"

namespace relvane {

const PlatformTexts& platform_texts() {
  // The initialisers are matched by position, so they must follow the field order of
  // PlatformTexts.
  static constexpr PlatformTexts kTexts{
      "Insert the card and wait a few seconds. Internal drives and the disk that holds the root filesystem are "
      "never listed.",
      "Linux only lets administrators read a card sector by sector. Relvane asks for that right to read. It still "
      "cannot write to the card.",
      "If the system offers to format the card or to check and repair it, choose Cancel. Both write to the card.",
      "I have stopped using this card, and I will not format it or let the system repair it.",
      "not mounted",
      "",
  };
  return kTexts;
}

}  // namespace relvane
