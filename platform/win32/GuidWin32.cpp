#include "platform/win32/Win32.h"

#include <objbase.h>

#include "platform/Guid.h"

namespace platform {

bool CreateGuid(Guid* guid) {
  // The generator needs COM on this thread; a thread that already has it in another mode
  // (RPC_E_CHANGED_MODE) can still use it, but must not uninitialise what it did not start.
  const HRESULT init = CoInitialize(nullptr);
  GUID g;
  const HRESULT made = CoCreateGuid(&g);
  if (SUCCEEDED(init)) CoUninitialize();
  if (FAILED(made)) return false;
  guid->data1 = g.Data1;
  guid->data2 = g.Data2;
  guid->data3 = g.Data3;
  for (int i = 0; i < 8; ++i) guid->data4[i] = g.Data4[i];
  return true;
}

}  // namespace platform
