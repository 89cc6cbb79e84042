// The few routines a freestanding compiler may emit calls to. A PEIM imports
// nothing, so the module carries its own.
#include "PiBase.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  for (size_t Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  if (To < From) {
    for (size_t Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  } else {
    for (size_t Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  }
  return Destination;
}

void *memset(void *Destination, int Value, size_t Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  for (size_t Index = 0; Index < Length; Index++) {
    To[Index] = static_cast<UINT8>(Value);
  }
  return Destination;
}

int memcmp(const void *Left, const void *Right, size_t Length) {
  const UINT8 *A = static_cast<const UINT8 *>(Left);
  const UINT8 *B = static_cast<const UINT8 *>(Right);
  for (size_t Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return A[Index] < B[Index] ? -1 : 1;
    }
  }
  return 0;
}
}
