#include "PiReader/Depex.h"

namespace pi_reader {

namespace {
constexpr UINT32 kMaxDepexStack = 32;
}

DepexResult EvaluateDepex(const UINT8* expression, UINT32 length, PPI_INSTALLED_QUERY isInstalled) {
  BOOLEAN stack[kMaxDepexStack];
  UINT32 depth = 0;
  UINT32 at = 0;
  while (at < length) {
    const UINT8 opcode = expression[at++];
    switch (opcode) {
      case EFI_DEP_PUSH: {
        if (length - at < sizeof(EFI_GUID) || depth == kMaxDepexStack) return DepexResult::Malformed;
        EFI_GUID guid;
        auto* bytes = reinterpret_cast<UINT8*>(&guid);
        for (UINT32 i = 0; i < sizeof(EFI_GUID); ++i) bytes[i] = expression[at + i];
        at += sizeof(EFI_GUID);
        stack[depth++] = isInstalled(&guid);
        break;
      }
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        if (depth == kMaxDepexStack) return DepexResult::Malformed;
        stack[depth++] = opcode == EFI_DEP_TRUE;
        break;
      case EFI_DEP_NOT:
        if (depth < 1) return DepexResult::Malformed;
        stack[depth - 1] = !stack[depth - 1];
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (depth < 2) return DepexResult::Malformed;
        stack[depth - 2] = opcode == EFI_DEP_AND ? (stack[depth - 2] && stack[depth - 1])
                                               : (stack[depth - 2] || stack[depth - 1]);
        --depth;
        break;
      case EFI_DEP_END:
        if (depth != 1) return DepexResult::Malformed;
        return stack[0] ? DepexResult::Satisfied : DepexResult::Unsatisfied;
      default:
        return DepexResult::Malformed;
    }
  }
  return DepexResult::Malformed;
}

}  // namespace pi_reader
