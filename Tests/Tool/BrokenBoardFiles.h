// Board files with one mistake each, and where the mistake is. The board
// parser's tests (Tests/Boards) check the BoardFileError of each; rvbench's
// tests check that the tool turns each into exit code 2 and a message
// "FILE:LINE: FIELD: ...".
#pragma once

#include <ostream>
#include <string_view>

namespace rvbench::testing {

struct BrokenBoardFile {
  std::string_view name;
  std::string_view text;
  unsigned line;               // 1-based line of the mistake
  std::string_view field;      // the field path as the message names it
  std::string_view complaint;  // part of the message ("" where the TOML library words it)

  friend std::ostream& operator<<(std::ostream& out, const BrokenBoardFile& file) { return out << file.name; }
};

inline constexpr BrokenBoardFile kBrokenBoardFiles[] = {
    {"SyntaxError",
     "name = \"broken\"\n"
     "cpu = \"amd-17h\n",
     2, "(syntax)", ""},
    {"UnknownField",
     "name = \"broken\"\n"
     "\n"
     "[[pci]]\n"
     "location = \"01.0\"\n"
     "vendor = 0x1022\n"
     "device = 0x1453\n"
     "class = 0x060400\n"
     "colour = \"red\"\n",
     8, "pci[0].colour", "unknown field"},
    {"LocationOutsideTheBus",
     "[[pci]]\n"
     "vendor = 0x1002\n"
     "device = 0x6798\n"
     "class = 0x030000\n"
     "location = \"33.0\"\n",
     5, "pci[0].location", "'33.0' is not a device.function"},
    {"BarSizeNotAPowerOfTwo",
     "[[pci]]\n"
     "location = \"01.0\"\n"
     "vendor = 0x1002\n"
     "device = 0x6798\n"
     "class = 0x030000\n"
     "bars = [\n"
     "  { index = 0, kind = \"mem32\", size = \"256M\" },\n"
     "  { index = 2, kind = \"mem32\", size = 3000 },\n"
     "]\n",
     8, "pci[0].bars[1].size", "power of two"},
    {"ChildrenOnAnEndpoint",
     "[[pci]]\n"
     "location = \"01.0\"\n"
     "vendor = 0x1002\n"
     "device = 0x6798\n"
     "class = 0x030000\n"
     "\n"
     "[[pci.children]]\n"
     "location = \"00.0\"\n"
     "vendor = 0x1002\n"
     "device = 0xAAA0\n"
     "class = 0x040300\n",
     7, "pci[0].children", "only a PCI-to-PCI bridge"},
    {"DuplicateLocation",
     "[[pci]]\n"
     "location = \"01.0\"\n"
     "vendor = 0x1022\n"
     "device = 0x1452\n"
     "class = 0x060000\n"
     "\n"
     "[[pci]]\n"
     "location = \"1.0\"\n"
     "vendor = 0x1002\n"
     "device = 0x6798\n"
     "class = 0x030000\n",
     8, "pci[1].location", "the same device.function as pci[0]"},
    // Nothing of that name lies next to the board file.
    {"UnreadableRomPath",
     "[[pci]]\n"
     "location = \"01.0\"\n"
     "vendor = 0x1002\n"
     "device = 0x6798\n"
     "class = 0x030000\n"
     "rom = \"missing.rom\"\n",
     6, "pci[0].rom", "cannot read"},
    {"BadGuid",
     "[[volume]]\n"
     "standard = true\n"
     "\n"
     "[[volume.file]]\n"
     "guid = \"F1004391-BE0F-40F0-94A6-7C45154C91\"\n"
     "path = \"builtin:sample-vgabios\"\n",
     5, "volume[0].file[0].guid", "is not a GUID"},
};

}  // namespace rvbench::testing
