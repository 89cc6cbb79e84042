// Board descriptions in TOML, for firmware engineers bringing up a board on
// the bench. The format is documented in the README ("Bring up your board").
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>

#include "Bench/Board/Board.h"

namespace bench {

// A bad board file: names the file, the line and the field.
class BoardFileError : public std::runtime_error {
 public:
  BoardFileError(std::string file, unsigned line, std::string field, const std::string& message);
  const std::string& File() const { return file_; }
  unsigned Line() const { return line_; }
  const std::string& Field() const { return field_; }

 private:
  std::string file_;
  unsigned line_;
  std::string field_;
};

// Paths inside the file (ROM images, file contents) are relative to the
// file's own folder.
BoardSpec LoadBoardFile(const std::filesystem::path& path);
BoardSpec ParseBoard(std::string_view text, const std::string& fileName,
                     const std::filesystem::path& baseDirectory);

// The most a file a board names may hold (a ROM image, a file in a volume,
// the flash base image): a 16M expansion ROM BAR, or the 16M of flash.
inline constexpr std::size_t kMaximumImageFile = std::size_t{16} << 20;

// A size as board files write it: "64K", "128M", "1G" (either case), or a
// number in any base C accepts; its count of units and the unit in bytes (1
// for a plain number). Nothing when the text is neither.
struct ScaledNumber {
  uint64_t count = 0;
  uint64_t unit = 1;
};
std::optional<ScaledNumber> ParseScaledNumber(const std::string& text);
// A size the way board files and rvbench's report write it: "256M", "8G",
// "64K" where it is a whole number of one of those units, else its bytes.
std::string SizeName(uint64_t size);

// Reads a whole binary file of at most `maximum` bytes; throws
// std::runtime_error naming the path (also for a directory, or a file or
// device with more bytes than that).
std::vector<uint8_t> ReadBinaryFile(const std::filesystem::path& path, std::size_t maximum = kMaximumImageFile);
// The bytes of a stream from where it stands to its end, read in blocks
// (files, pipes and devices alike); std::length_error once it holds more
// than `maximum` (at most maximum + 1 bytes are read).
std::vector<uint8_t> ReadToEnd(std::istream& in, std::size_t maximum = SIZE_MAX);

}  // namespace bench
