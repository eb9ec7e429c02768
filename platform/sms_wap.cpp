// The SMS and WAP libraries (see sms.h, wap.h), both over the Radio Interface
// Layer of the same process (ril.h).
//
// Every open SMS or WAP handle owns a ril::Sender (platform/ril_sender.h): a
// RIL registration of its own, for results only, through which each record
// goes to the radio and its answer comes back. The libraries register as
// ril::IndexWalk::kUntilRadioAway: once the radio is known to be unreachable,
// no further index is asked.
//
// Locks: each handle table's lock, and the lock of the bound WAP ports, is
// taken alone, never with another held.
//
// These libraries do not log: the daemon reports what the calls return.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/coding.h"
#include "platform/gsm7_alphabet.h"
#include "platform/handles.h"
#include "platform/ril.h"
#include "platform/ril_sender.h"
#include "platform/sms.h"
#include "platform/thread_annotations.h"
#include "platform/threads.h"
#include "platform/tpdu.h"
#include "platform/udh.h"
#include "platform/wap.h"

namespace {

// How long a send waits for the radio's result of an accepted message.
constexpr auto kResultTimeout = std::chrono::seconds(60);
// rmdDataCoding.dwMsgClass for message class 0 (ril.h: class + 1).
constexpr DWORD kRilMsgClassBase = 1;
// The destinations' numbering plan: E.164.
constexpr DWORD kIsdnNumberingPlan = 1;

// ---- user data sizes ------------------------------------------------------------

// The header elements of a WDP datagram: its 16-bit ports, and in each part
// of a longer one an 8-bit concatenation element.
constexpr std::size_t kPortElementOctets = udh::ElementOctets(udh::kApplicationPort16BitLength);
constexpr std::size_t kConcatElementOctets = udh::ElementOctets(udh::kConcatenated8BitReferenceLength);
using udh::HeaderOctets;

// A WDP datagram's octets in one SMS, and in each part of a longer one.
constexpr std::size_t kWapSingleOctets = tpdu::kMaxUserDataOctets - HeaderOctets(kPortElementOctets);
constexpr std::size_t kWapPartOctets = tpdu::kMaxUserDataOctets -
                                       HeaderOctets(kPortElementOctets + kConcatElementOctets);
static_assert(kWapSingleOctets == 133 && kWapPartOctets == 128);
// The parts a concatenated message may have: its count is one octet.
constexpr std::size_t kMaxParts = 255;

// ---- the sender -----------------------------------------------------------------

// A sender registered as the libraries register (see the header comment), or
// the RIL's failure.
HRESULT OpenSender(std::shared_ptr<ril::Sender>* pSender) {
  std::shared_ptr<ril::Sender> sender;
  try {
    sender = std::make_shared<ril::Sender>(ril::Calls{}, kResultTimeout);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = sender->Register(ril::IndexWalk::kUntilRadioAway);
  if (FAILED(hr)) return hr;
  *pSender = std::move(sender);
  return S_OK;
}

// Sends one record and waits for the radio's answer: S_OK, or the refusal,
// the radio's error word, ril::kNoAnswer, ril::kClosedWhileWaiting.
// *pCommandId (when not null) receives the command id once the radio took
// the record. May throw std::bad_alloc.
HRESULT SendRecord(ril::Sender& sender, const RILMESSAGE& msg, DWORD* pCommandId) {
  const ril::Outcome outcome = sender.Send(msg);
  if (outcome.kind != ril::Outcome::Kind::kRefused && pCommandId != nullptr) {
    *pCommandId = static_cast<DWORD>(outcome.commandId);
  }
  return outcome.hr;
}

// ---- handle tables --------------------------------------------------------------

// Open handles by their value: a serial number never given again, so a closed
// handle is never taken for a newer one.
template <class T>
class HandleTable {
 public:
  // The new handle's value, or 0 when memory ran out.
  std::uintptr_t Add(std::shared_ptr<T> item) {
    platform::MutexLock lock(&m_mutex);
    try {
      const std::uintptr_t serial = m_lastSerial + 1;
      m_items.emplace(serial, std::move(item));
      m_lastSerial = serial;
      return serial;
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }

  std::shared_ptr<T> Find(std::uintptr_t serial) {
    platform::MutexLock lock(&m_mutex);
    auto it = m_items.find(serial);
    return it == m_items.end() ? nullptr : it->second;
  }

  // Takes the handle out of the table: its item, or null for an unknown one.
  std::shared_ptr<T> Remove(std::uintptr_t serial) {
    platform::MutexLock lock(&m_mutex);
    auto it = m_items.find(serial);
    if (it == m_items.end()) return nullptr;
    std::shared_ptr<T> item = std::move(it->second);
    m_items.erase(it);
    return item;
  }

 private:
  platform::Mutex m_mutex;
  std::map<std::uintptr_t, std::shared_ptr<T>> m_items OSTRID_GUARDED_BY(m_mutex);
  std::uintptr_t m_lastSerial OSTRID_GUARDED_BY(m_mutex) = 0;
};

// ---- records --------------------------------------------------------------------

// An outgoing record to `digits` (no "+") of type `addressType`, for
// `alphabet` and `msgClass` (the record's dwMsgClass), with no header and no
// body yet. REQUIRES: digits shorter than RIL_ADDRESS_UNITS.
std::unique_ptr<RILMESSAGE> NewRecord(std::u16string_view digits, DWORD addressType, DWORD alphabet, DWORD msgClass) {
  auto msg = std::make_unique<RILMESSAGE>();
  std::memset(msg.get(), 0, sizeof *msg);
  msg->cbSize = sizeof(RILMESSAGE);
  msg->dwType = RIL_MSGTYPE_OUT_SUBMIT;
  RILADDRESS& address = msg->raDestAddress;
  address.cbSize = sizeof(RILADDRESS);
  address.dwType = addressType;
  address.dwNumPlan = kIsdnNumberingPlan;
  std::copy(digits.begin(), digits.end(), address.wszAddress);
  msg->rmdDataCoding.cbSize = sizeof(RILMSGDCS);
  msg->rmdDataCoding.dwAlphabet = alphabet;
  msg->rmdDataCoding.dwMsgClass = msgClass;
  return msg;
}

void SetHeader(RILMESSAGE* pMsg, const coding::Bytes& elements) {
  std::copy(elements.begin(), elements.end(), pMsg->rgbHdr);
  pMsg->cbHdrLength = static_cast<DWORD>(elements.size());
}

// The digits of a zero-terminated address of at most `capacity` units, a
// leading "+" dropped, and whether it had one; std::nullopt when no
// terminator comes or no digit is left.
std::optional<std::u16string> AddressDigits(const WCHAR* text, std::size_t capacity, bool* pbPlus) {
  const WCHAR* end = std::find(text, text + capacity, u'\0');
  if (end == text + capacity) return std::nullopt;
  std::u16string_view address(text, static_cast<std::size_t>(end - text));
  *pbPlus = !address.empty() && address.front() == u'+';
  if (*pbPlus) address.remove_prefix(1);
  if (address.empty()) return std::nullopt;
  return std::u16string(address);
}

DWORD ReadWord(const BYTE* pb, std::size_t offset) {
  DWORD word;
  std::memcpy(&word, pb + offset, sizeof word);
  return word;
}

// ---- the SMS library ------------------------------------------------------------

struct SmsHandle {
  std::shared_ptr<ril::Sender> sender;
};

// Never destroyed: a thread may still send while the process ends.
HandleTable<SmsHandle>& SmsHandles() {
  static auto* s_table = new HandleTable<SmsHandle>;
  return *s_table;
}

// The record for one text SMS, or null when the text cannot be sent as
// one SMS (see SmsSendMessage).
std::unique_ptr<RILMESSAGE> TextRecord(const SMS_ADDRESS& destination, std::u16string_view text,
                                       SMS_DATA_ENCODING encoding, const BYTE* pbProviderData) {
  bool bPlus = false;
  const std::optional<std::u16string> digits = AddressDigits(destination.ptsAddress, SMS_MAX_ADDRESS_LENGTH, &bPlus);
  if (!digits) return nullptr;
  DWORD addressType = RIL_ADDRTYPE_UNKNOWN;
  if (destination.smsatAddressType == SMSAT_INTERNATIONAL) addressType = RIL_ADDRTYPE_INTERNATIONAL;
  if (destination.smsatAddressType == SMSAT_NATIONAL) addressType = RIL_ADDRTYPE_NATIONAL;

  const DWORD messageClass = ReadWord(pbProviderData, TPSD_MESSAGE_CLASS_OFFSET);
  const DWORD headerLength = ReadWord(pbProviderData, TPSD_HEADER_LENGTH_OFFSET);
  if (messageClass > 3 || headerLength > TPSD_HEADER_CAPACITY) return nullptr;
  const coding::Bytes header(pbProviderData + TPSD_HEADER_OFFSET, pbProviderData + TPSD_HEADER_OFFSET + headerLength);
  const std::size_t headerOctets = HeaderOctets(header.size());

  std::unique_ptr<RILMESSAGE> msg;
  if (encoding == SMSDE_GSM) {
    const std::optional<std::vector<std::uint8_t>> septets = gsm7::TextToSeptets(text, gsm7::kStandardRepertoire);
    if (!septets) return nullptr;
    if (gsm7::HeaderSeptets(headerOctets) + septets->size() > tpdu::kMaxUserDataSeptets) return nullptr;
    msg = NewRecord(*digits, addressType, RIL_DCSALPHABET_DEFAULT, kRilMsgClassBase + messageClass);
    const coding::Bytes packed = gsm7::PackSeptets(*septets);
    std::copy(packed.begin(), packed.end(), msg->rgbMsg);
    msg->cchMsgLength = static_cast<DWORD>(septets->size());
  } else {
    if (headerOctets + 2 * text.size() > tpdu::kMaxUserDataOctets) return nullptr;
    msg = NewRecord(*digits, addressType, RIL_DCSALPHABET_UCS2, kRilMsgClassBase + messageClass);
    for (std::size_t i = 0; i < text.size(); ++i) coding::EncodeFixed16BE(msg->rgbMsg + 2 * i, text[i]);
    msg->cchMsgLength = static_cast<DWORD>(text.size());
  }
  SetHeader(msg.get(), header);
  return msg;
}

// ---- the WAP library ------------------------------------------------------------

struct WapHandle {
  DWORD port = 0;
  std::shared_ptr<ril::Sender> sender;
  HANDLE event = nullptr;  // the message-available event given out, or null
};

HandleTable<WapHandle>& WapHandles() {
  static auto* s_table = new HandleTable<WapHandle>;
  return *s_table;
}

// The local ports bound in this process.
struct BoundPorts {
  platform::Mutex mutex;
  std::set<DWORD> ports OSTRID_GUARDED_BY(mutex);
};

BoundPorts& WapPorts() {
  static auto* s_ports = new BoundPorts;
  return *s_ports;
}

// Takes the port: false when it is bound already (or memory ran out).
bool BindPort(DWORD port) {
  BoundPorts& bound = WapPorts();
  platform::MutexLock lock(&bound.mutex);
  try {
    return bound.ports.insert(port).second;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void ReleasePort(DWORD port) {
  BoundPorts& bound = WapPorts();
  platform::MutexLock lock(&bound.mutex);
  bound.ports.erase(port);
}

// The concatenation reference of the next datagram that takes several parts.
std::uint8_t NextWapReference() {
  static std::atomic<std::uint8_t> s_next{0};
  return s_next.fetch_add(1);
}

void ReleaseWapHandle(WapHandle& handle) {
  if (handle.sender) handle.sender->Close();
  if (handle.event != nullptr) CloseHandle(handle.event);
  ReleasePort(handle.port);
}

}  // namespace

// ---- the calls --------------------------------------------------------------------

HRESULT SmsOpen(LPCWSTR ptsMessageProtocol, DWORD dwMessageModes, SMS_HANDLE* psmshHandle,
                HANDLE* phMessageAvailableEvent) {
  if (ptsMessageProtocol == nullptr || std::u16string_view(ptsMessageProtocol) != kSmsTextProvider ||
      dwMessageModes != SMS_MODE_SEND || psmshHandle == nullptr) {
    return E_INVALIDARG;
  }
  std::shared_ptr<SmsHandle> handle;
  try {
    handle = std::make_shared<SmsHandle>();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = OpenSender(&handle->sender);
  if (FAILED(hr)) return hr;
  const std::uintptr_t serial = SmsHandles().Add(handle);
  if (serial == 0) return E_OUTOFMEMORY;
  *psmshHandle = reinterpret_cast<SMS_HANDLE>(serial);
  if (phMessageAvailableEvent != nullptr) *phMessageAvailableEvent = nullptr;
  return S_OK;
}

HRESULT SmsSendMessage(SMS_HANDLE smshHandle, const SMS_ADDRESS* psmsaSMSCAddress,
                       const SMS_ADDRESS* psmsaDestinationAddress, const SYSTEMTIME* pstValidityPeriod,
                       const BYTE* pbData, DWORD dwDataSize, const BYTE* pbProviderSpecificData,
                       DWORD dwProviderSpecificDataSize, SMS_DATA_ENCODING smsdeDataEncoding, DWORD dwOptions,
                       SMS_MESSAGE_ID* psmsmidMessageID) {
  std::shared_ptr<SmsHandle> handle = SmsHandles().Find(reinterpret_cast<std::uintptr_t>(smshHandle));
  if (!handle || psmsaSMSCAddress != nullptr || psmsaDestinationAddress == nullptr || pstValidityPeriod != nullptr ||
      (pbData == nullptr && dwDataSize != 0) || dwDataSize % 2 != 0 || pbProviderSpecificData == nullptr ||
      dwProviderSpecificDataSize != TEXT_PROVIDER_SPECIFIC_DATA_SIZE ||
      (smsdeDataEncoding != SMSDE_GSM && smsdeDataEncoding != SMSDE_UCS2) || dwOptions != 0) {
    return E_INVALIDARG;
  }
  // No SMS holds more characters than septets.
  if (dwDataSize / 2 > tpdu::kMaxUserDataSeptets) return E_INVALIDARG;
  try {
    std::u16string text(dwDataSize / 2, u'\0');
    if (dwDataSize != 0) std::memcpy(text.data(), pbData, dwDataSize);
    const std::unique_ptr<RILMESSAGE> msg = TextRecord(*psmsaDestinationAddress, text, smsdeDataEncoding,
                                                       pbProviderSpecificData);
    if (!msg) return E_INVALIDARG;
    return SendRecord(*handle->sender, *msg, psmsmidMessageID);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT SmsClose(SMS_HANDLE smshHandle) {
  std::shared_ptr<SmsHandle> handle = SmsHandles().Remove(reinterpret_cast<std::uintptr_t>(smshHandle));
  if (!handle) return E_INVALIDARG;
  handle->sender->Close();
  return S_OK;
}

HRESULT WapOpen(WAP_LAYER wlLayer, DWORD dwLocalPort, WAP_HANDLE* phWap, HANDLE* phMessageAvailableEvent) {
  if (wlLayer != WAP_LAYER_WDP || dwLocalPort > 0xFFFF || phWap == nullptr) return E_INVALIDARG;
  if (!BindPort(dwLocalPort)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  std::shared_ptr<WapHandle> handle;
  try {
    handle = std::make_shared<WapHandle>();
  } catch (const std::bad_alloc&) {
    ReleasePort(dwLocalPort);
    return E_OUTOFMEMORY;
  }
  handle->port = dwLocalPort;
  HRESULT hr = OpenSender(&handle->sender);
  if (SUCCEEDED(hr) && phMessageAvailableEvent != nullptr) {
    // Nothing is received through this library, so it is never signalled.
    handle->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (handle->event == nullptr) hr = E_OUTOFMEMORY;
  }
  const std::uintptr_t serial = SUCCEEDED(hr) ? WapHandles().Add(handle) : 0;
  if (SUCCEEDED(hr) && serial == 0) hr = E_OUTOFMEMORY;
  if (FAILED(hr)) {
    ReleaseWapHandle(*handle);
    return hr;
  }
  *phWap = reinterpret_cast<WAP_HANDLE>(serial);
  if (phMessageAvailableEvent != nullptr) *phMessageAvailableEvent = handle->event;
  return S_OK;
}

HRESULT WapSend(WAP_HANDLE hWap, const WDP_UNITDATA* pUnitData) {
  std::shared_ptr<WapHandle> handle = WapHandles().Find(reinterpret_cast<std::uintptr_t>(hWap));
  if (!handle || pUnitData == nullptr) return E_INVALIDARG;
  const WDP_UNITDATA& unit = *pUnitData;
  const std::size_t size = unit.dwUserDataSize;
  if (unit.dwPrimitiveId != WAP_PRIMITIVE_ID_T_DUNITDATA || unit.dwPrimitiveType != WAP_PRIMITIVE_TYPE_REQUEST ||
      unit.dwDestinationPort > 0xFFFF || (unit.pbUserData == nullptr && size != 0) ||
      size > kMaxParts * kWapPartOctets) {
    return E_INVALIDARG;
  }
  bool bPlus = false;
  const std::optional<std::u16string> digits = AddressDigits(unit.wszDestinationAddress, WAP_ADDRESS_UNITS, &bPlus);
  if (!digits) return E_INVALIDARG;
  // The record names the bearer, not the type of number: a "+" says
  // international; without it the number goes as dialled.
  const DWORD addressType = bPlus ? RIL_ADDRTYPE_INTERNATIONAL : RIL_ADDRTYPE_UNKNOWN;

  const udh::Ports ports{static_cast<std::uint16_t>(unit.dwDestinationPort), static_cast<std::uint16_t>(handle->port)};
  const bool bSingle = size <= kWapSingleOctets;
  const std::size_t parts = bSingle ? 1 : (size + kWapPartOctets - 1) / kWapPartOctets;
  const std::uint8_t reference = bSingle ? 0 : NextWapReference();
  try {
    for (std::size_t part = 0; part < parts; ++part) {
      const std::size_t offset = part * kWapPartOctets;
      const std::size_t length = bSingle ? size : std::min(kWapPartOctets, size - offset);
      std::unique_ptr<RILMESSAGE> msg = NewRecord(*digits, addressType, RIL_DCSALPHABET_8BIT, 0);
      udh::Header header{ports, std::nullopt};
      if (!bSingle) {
        header.concatenation = udh::Concatenation{reference, 8, static_cast<std::uint8_t>(parts),
                                                  static_cast<std::uint8_t>(part + 1)};
      }
      SetHeader(msg.get(), udh::Build(header));
      if (length != 0) std::memcpy(msg->rgbMsg, unit.pbUserData + offset, length);
      msg->cchMsgLength = static_cast<DWORD>(length);
      const HRESULT hr = SendRecord(*handle->sender, *msg, nullptr);
      if (FAILED(hr)) return hr;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT WapClose(WAP_HANDLE hWap) {
  std::shared_ptr<WapHandle> handle = WapHandles().Remove(reinterpret_cast<std::uintptr_t>(hWap));
  if (!handle) return E_INVALIDARG;
  ReleaseWapHandle(*handle);
  return S_OK;
}
