// The PEI dependency expression of a PEIM's file: PUSH GUID, AND, OR, NOT,
// TRUE, FALSE, END. The expression is satisfied when it ends with exactly
// one value on the stack and that value is TRUE; an unknown opcode, a stack
// that overflows or underflows, or an expression without END that runs past
// its section is never satisfied. A pure function: the caller says which
// PPIs are installed.
#pragma once

#include "PiBase.h"
#include "PiDependency.h"

namespace pi_reader {

typedef BOOLEAN (*PPI_INSTALLED_QUERY)(CONST EFI_GUID* guid);

enum class DepexResult : UINT8 { Satisfied, Unsatisfied, Malformed };

DepexResult EvaluateDepex(const UINT8* expression, UINT32 length, PPI_INSTALLED_QUERY isInstalled);

}  // namespace pi_reader
