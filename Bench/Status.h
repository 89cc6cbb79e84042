// Names of EFI status codes, for reports.
#pragma once

#include <string>

#include "PiBase.h"

namespace bench {

// "EFI_SUCCESS", "EFI_NOT_FOUND", ...; unknown codes as "0x8000001F".
std::string StatusName(EFI_STATUS status);

}  // namespace bench
