// The Radio Interface Layer's calls (see ril.h): the table of open handles
// and the choice of backend. The pieces behind it:
//   - platform/ril_record.h: records to and from TPDUs, pure;
//   - platform/ril_handle.h: one handle's state machine and thread;
//   - platform/ril_radio.h: the seam a handle talks to its radio through;
//   - platform/ril_transport.h: the simulated network's radio over its socket.
// A new backend is one more Radio, made in ChooseRadio below.
//
// This layer does not log: the daemon reports what the calls return.
#include "platform/ril.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/annotated_mutex.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/radio_protocol.h"
#include "platform/ril_handle.h"
#include "platform/ril_record.h"
#include "platform/ril_transport.h"
#include "platform/thread_annotations.h"

namespace {

// The open handles by their value. A handle's value is a serial number that
// is never given again, so a closed handle is never taken for a newer one.
struct HandleTable {
  platform::Mutex mutex;
  std::map<std::uintptr_t, std::shared_ptr<ril::Handle>> handles OSTRID_GUARDED_BY(mutex);
  std::uintptr_t lastSerial OSTRID_GUARDED_BY(mutex) = 0;
};

// Never destroyed: threads of handles still open at exit may use it.
HandleTable& Handles() {
  static HandleTable* s_table = new HandleTable;
  return *s_table;
}

std::shared_ptr<ril::Handle> FindHandle(HRIL hRil) {
  HandleTable& table = Handles();
  platform::MutexLock lock(&table.mutex);
  auto it = table.handles.find(reinterpret_cast<std::uintptr_t>(hRil));
  return it == table.handles.end() ? nullptr : it->second;
}

// The simulated network at the device's run/radio.sock.
HRESULT SimulatedRadio(std::unique_ptr<ril::Radio>* pRadio) {
  const std::string root = platform::DeviceRoot();
  if (root.empty()) return RIL_E_RADIONOTAVAILABLE;
  // The radio's socket is reached only through a run/ that is no link.
  if (!platform::OpenDeviceDir("run", false).Valid() && GetLastError() != ERROR_PATH_NOT_FOUND) {
    return RIL_E_RADIONOTAVAILABLE;
  }
  try {
    *pRadio = std::make_unique<ril::SocketRadio>(root + "/" + radio::kSocketName);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// The backend OSTRID_RADIO names: unset, empty or "sim" is the simulated
// network, "at" a modem behind its broker (`ostrid radio serve --modem`),
// which serves the same socket; any other has no backend (E_NOTIMPL).
HRESULT ChooseRadio(std::unique_ptr<ril::Radio>* pRadio) {
  const char* backend = std::getenv("OSTRID_RADIO");
  if (backend == nullptr || *backend == '\0' || std::string_view(backend) == "sim" ||
      std::string_view(backend) == "at") {
    return SimulatedRadio(pRadio);
  }
  return E_NOTIMPL;
}

}  // namespace

HRESULT RIL_Initialize(DWORD dwIndex, RILRESULTCALLBACK pfnResult, RILNOTIFYCALLBACK pfnNotify,
                       DWORD dwNotificationClasses, std::uintptr_t dwParam, HRIL* lphRil) {
  if (dwIndex < 1 || dwIndex > 15 || lphRil == nullptr) return E_INVALIDARG;
  std::unique_ptr<ril::Radio> radio;
  HRESULT hr = ChooseRadio(&radio);
  if (FAILED(hr)) return hr;

  ril::Handle::Config config{{dwIndex, dwNotificationClasses}, pfnResult, pfnNotify, dwParam};
  std::shared_ptr<ril::Handle> handle;
  hr = ril::Handle::Create(config, std::move(radio), &handle);
  if (FAILED(hr)) return hr;

  HandleTable& table = Handles();
  std::uintptr_t serial;
  try {
    platform::MutexLock lock(&table.mutex);
    serial = ++table.lastSerial;
    table.handles.emplace(serial, handle);
  } catch (const std::bad_alloc&) {
    handle->Close();
    return E_OUTOFMEMORY;
  }
  // The thread runs no callback before the handle is stored.
  *lphRil = reinterpret_cast<HRIL>(serial);
  handle->Open();
  return S_OK;
}

HRESULT RIL_SendMsg(HRIL hRil, const void* lpBlock, DWORD cbBlock) {
  std::shared_ptr<ril::Handle> handle = FindHandle(hRil);
  if (!handle || lpBlock == nullptr || cbBlock != RIL_SENDMSG_BLOCK_SIZE) return E_INVALIDARG;
  const auto* block = static_cast<const std::uint8_t*>(lpBlock);
  DWORD tag;
  std::memcpy(&tag, block, sizeof tag);
  if (tag != RIL_SENDMSG_BLOCK_TAG) return E_INVALIDARG;
  auto record = std::make_unique<RILMESSAGE>();
  std::memcpy(record.get(), block + sizeof tag, sizeof(RILMESSAGE));
  tpdu::Result<coding::Bytes> tpdu = ril::EncodeOutgoing(*record);
  if (!tpdu) return E_INVALIDARG;
  return handle->Submit(std::move(tpdu).value());
}

HRESULT RIL_SetNotifyResult(HRESULT hrResult) { return ril::SetNotifyResult(hrResult); }

HRESULT RIL_SetMessageMemoryAvailable(HRIL hRil) {
  std::shared_ptr<ril::Handle> handle = FindHandle(hRil);
  if (!handle) return E_INVALIDARG;
  return handle->MemoryAvailable();
}

HRESULT RIL_Deinitialize(HRIL hRil) {
  std::shared_ptr<ril::Handle> handle;
  {
    HandleTable& table = Handles();
    platform::MutexLock lock(&table.mutex);
    auto it = table.handles.find(reinterpret_cast<std::uintptr_t>(hRil));
    if (it == table.handles.end()) return E_INVALIDARG;
    handle = std::move(it->second);
    table.handles.erase(it);
  }
  handle->Close();
  return S_OK;
}
