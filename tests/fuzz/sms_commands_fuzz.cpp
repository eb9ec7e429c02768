// Arbitrary bytes on an IPC connection: the packet reader and the SMS
// commands must answer, end the connection with one of the daemon's
// exceptions, or read on, and never crash, hang or grow without bound. The
// store is seeded with a few messages so that reads and finds have
// something to return; window handles from the input are tested against a
// private device root.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/Exceptions.h"
#include "daemon/DaemonIpcPacketProcessor.h"
#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "daemon/WmaNciTckCommands.h"
#include "daemon/WmaSmsNciData.h"
#include "platform/files.h"
#include "utils/ByteArray.h"
#include "utils/MemoryStreams.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char szRoot[] = "/tmp/ostrid-fuzz-XXXXXX";
  if (mkdtemp(szRoot) != nullptr) {
    setenv("OSTRID_DEVICE", szRoot, 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(szRoot, ec);
    });
  }
  platform::SetDebugOutputHook([](const std::u16string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
  MsgStore store;
  ListenerRegistry registry;
  for (INT nPort : {0, 5000, 0x1388}) {
    auto pMsg = std::make_unique<SmsMsg>();
    pMsg->m_nDstPort = nPort;
    pMsg->m_strAddress = u"+4471234567";
    pMsg->m_strText = u"Hi";
    bool bComplete = false;
    store.AddMsg(pMsg, bComplete);
  }
  ByteArray in(pData, static_cast<int>(cbData));
  GeneralByteArrayInputStream input(in);
  ByteArray out;
  GeneralByteArrayOutputStream output(out);
  // The test-kit commands wait on a state of their own, at once, and send
  // nowhere: the fuzzer drives the packet reader, not the radio.
  WmaSmsNciData waitState;
  WmaNciTckSetup testKit;
  testKit.pWaitState = &waitState;
  testKit.dwWaitMilliseconds = 0;
  testKit.pfnSendText = [](const std::u16string&, INT, INT, const WCHAR*) -> HRESULT { return S_OK; };
  testKit.pfnSendBinary = [](const std::u16string&, INT, INT, const BYTE*) -> HRESULT { return S_OK; };
  DaemonIpcPacketProcessor processor(registry, store, testKit);
  try {
    while (processor.ProcessPacket(input, output)) {
    }
  } catch (const HresultException&) {
    // The daemon's own exceptions end the connection.
  } catch (const CppException&) {
  }
  // A reply is never larger than a read of the biggest seeded message per
  // request byte.
  if (out.GetSize() > static_cast<int>(cbData) * 64) __builtin_trap();
  return 0;
}
