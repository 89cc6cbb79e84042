// Sets the checksum byte of a legacy option ROM image: the last byte of the
// image, which the assembly leaves 0, becomes the value that makes the sum of
// all bytes 0 mod 256.
//   rvp_fix_rom_checksum <input.bin> <output.bin>
// The input must start with 0x55 0xAA and be exactly as long as its size byte
// (offset 2) says, in 512-byte blocks.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlockSize = 512;

int Fail(const std::string& message) {
  std::cerr << "rvp_fix_rom_checksum: " << message << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: rvp_fix_rom_checksum <input.bin> <output.bin>");

  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return Fail(std::string("cannot read ") + argv[1]);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());

  if (image.size() < 3 || image[0] != 0x55 || image[1] != 0xAA) {
    return Fail(std::string(argv[1]) + ": no 0x55 0xAA option ROM signature");
  }
  const std::size_t declared = std::size_t{image[2]} * kBlockSize;
  if (declared == 0 || declared != image.size()) {
    return Fail(std::string(argv[1]) + ": size byte gives " + std::to_string(declared) +
                " bytes, the file has " + std::to_string(image.size()));
  }
  if (image.back() != 0) {
    return Fail(std::string(argv[1]) + ": the last byte, reserved for the checksum, is not 0");
  }

  const unsigned sum = std::accumulate(image.begin(), image.end(), 0u);
  image.back() = static_cast<uint8_t>(0x100 - (sum & 0xFF));

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  if (!out) return Fail(std::string("cannot write ") + argv[2]);
  return 0;
}
