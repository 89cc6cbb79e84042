// The QEMU board's dependency expressions: what dispatches a PEIM and what
// never does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PiReader/Depex.h"

namespace {

using pi_reader::DepexResult;
using pi_reader::EvaluateDepex;

// Two GUIDs: A is installed, B is not.
const EFI_GUID kInstalled = {0x057A449A, 0x1FDC, 0x4C06, {0xBF, 0xC9, 0xF5, 0x3F, 0x6A, 0x99, 0xBB, 0x92}};
const EFI_GUID kAbsent = {0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};

BOOLEAN IsInstalled(CONST EFI_GUID* guid) { return std::memcmp(guid, &kInstalled, sizeof(EFI_GUID)) == 0; }

// Opcodes written out as the PI encoding numbers them.
constexpr uint8_t PUSH = 0x02, AND = 0x03, OR = 0x04, NOT = 0x05, TRUE_ = 0x06, FALSE_ = 0x07, END = 0x08;

struct Piece {
  uint8_t opcode;
  const EFI_GUID* guid = nullptr;
};

std::vector<uint8_t> Encode(std::initializer_list<Piece> pieces) {
  std::vector<uint8_t> bytes;
  for (const Piece& piece : pieces) {
    bytes.push_back(piece.opcode);
    if (piece.guid != nullptr) {
      const auto* raw = reinterpret_cast<const uint8_t*>(piece.guid);
      bytes.insert(bytes.end(), raw, raw + sizeof(EFI_GUID));
    }
  }
  return bytes;
}

struct DepexCase {
  const char* name;
  std::vector<uint8_t> expression;
  DepexResult result;
};

class DepexTable : public ::testing::TestWithParam<DepexCase> {};

TEST_P(DepexTable, Evaluates) {
  const auto& expression = GetParam().expression;
  EXPECT_EQ(EvaluateDepex(expression.data(), static_cast<UINT32>(expression.size()), IsInstalled), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DepexTable,
    ::testing::Values(
        DepexCase{"InstalledPpi", Encode({{PUSH, &kInstalled}, {END}}), DepexResult::Satisfied},
        DepexCase{"AbsentPpi", Encode({{PUSH, &kAbsent}, {END}}), DepexResult::Unsatisfied},
        DepexCase{"AndNeedsBoth", Encode({{PUSH, &kInstalled}, {PUSH, &kAbsent}, {AND}, {END}}), DepexResult::Unsatisfied},
        DepexCase{"AndOfTwoInstalled", Encode({{PUSH, &kInstalled}, {PUSH, &kInstalled}, {AND}, {END}}),
                  DepexResult::Satisfied},
        DepexCase{"OrNeedsOne", Encode({{PUSH, &kAbsent}, {PUSH, &kInstalled}, {OR}, {END}}), DepexResult::Satisfied},
        DepexCase{"NotOfAbsent", Encode({{PUSH, &kAbsent}, {NOT}, {END}}), DepexResult::Satisfied},
        DepexCase{"True", Encode({{TRUE_}, {END}}), DepexResult::Satisfied},
        DepexCase{"False", Encode({{FALSE_}, {END}}), DepexResult::Unsatisfied},
        DepexCase{"NothingBeforeEnd", Encode({{END}}), DepexResult::Malformed},
        DepexCase{"TwoValuesLeft", Encode({{TRUE_}, {TRUE_}, {END}}), DepexResult::Malformed},
        DepexCase{"AndWithOneValue", Encode({{TRUE_}, {AND}, {END}}), DepexResult::Malformed},
        DepexCase{"NotOnEmptyStack", Encode({{NOT}, {END}}), DepexResult::Malformed},
        DepexCase{"NoEnd", Encode({{PUSH, &kInstalled}}), DepexResult::Malformed},
        DepexCase{"PushCutShort", std::vector<uint8_t>{PUSH, 0x9A, 0x44, 0x7A, 0x05}, DepexResult::Malformed},
        // BEFORE (0x00), AFTER (0x01) and SOR (0x09) order DXE drivers; a PEIM
        // has no use for them.
        DepexCase{"Before", Encode({{0x00, &kInstalled}, {END}}), DepexResult::Malformed},
        DepexCase{"Sor", Encode({{0x09}, {TRUE_}, {END}}), DepexResult::Malformed},
        DepexCase{"UnknownOpcode", Encode({{0x42}, {END}}), DepexResult::Malformed},
        DepexCase{"Empty", std::vector<uint8_t>{}, DepexResult::Malformed}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(DepexStack, AnExpressionDeeperThanTheStackIsMalformedNotAnOverflow) {
  std::vector<uint8_t> deep(100, TRUE_);
  deep.insert(deep.end(), 99, AND);
  deep.push_back(END);
  EXPECT_EQ(EvaluateDepex(deep.data(), static_cast<UINT32>(deep.size()), IsInstalled), DepexResult::Malformed);
  std::vector<uint8_t> fits(32, TRUE_);
  fits.insert(fits.end(), 31, AND);
  fits.push_back(END);
  EXPECT_EQ(EvaluateDepex(fits.data(), static_cast<UINT32>(fits.size()), IsInstalled), DepexResult::Satisfied);
}

}  // namespace
