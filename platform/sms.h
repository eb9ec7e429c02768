// The SMS library: sends one SMS-SUBMIT through the device's radio
// (platform/ril.h). Segmenting is the caller's job.
//
// Contract:
// - SmsOpen accepts the provider kSmsTextProvider in send mode
//   (SMS_MODE_SEND); anything else fails with E_INVALIDARG. Each handle holds
//   a registration with the radio of its own (RIL_Initialize on the first
//   port index 1..15 the radio accepts, through platform/ril_sender.h; a
//   radio that cannot be reached, or a backend that does not exist, is not
//   tried for the next index); when the radio cannot be reached or refuses
//   every index, SmsOpen returns the RIL's negative result.
// - SmsSendMessage sends exactly one SMS-SUBMIT: the destination from the
//   address record (SMSAT_INTERNATIONAL 1, SMSAT_NATIONAL 2, others unknown),
//   the text as GSM 7-bit (SMSDE_GSM) or UCS-2 (SMSDE_UCS2), the user data
//   header from the provider data (TEXT_PROVIDER_SPECIFIC_DATA: its length
//   at offset 12, the elements at offset 16), the message class 0..3 from
//   offset 4 into TP-DCS. A text that does not fit one SMS with its header
//   (160 septets, the header's and its fill bits included; 140 octets), or a
//   GSM text holding a character that neither the default alphabet nor its
//   extension table carries, fails with E_INVALIDARG and nothing is sent. It
//   returns once the radio has answered: S_OK, or the radio's refusal or
//   error word (negative). An answer that takes longer than 60 s gives
//   HRESULT_FROM_WIN32(ERROR_TIMEOUT); a send still waiting when its handle
//   is closed gives HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE) (or
//   RIL_E_RADIONOTAVAILABLE, when the radio had not taken it yet).
// - SmsClose releases the handle.
// - Every call may come from any thread, also several at once on one handle.
#pragma once

#include "platform/win_types.h"

struct SMS_HANDLE__;
using SMS_HANDLE = SMS_HANDLE__*;
using SMS_MESSAGE_ID = DWORD;

inline constexpr const WCHAR* kSmsTextProvider = u"Microsoft Text SMS Protocol";
constexpr DWORD SMS_MODE_SEND = 2;

enum SMS_ADDRESS_TYPE : DWORD { SMSAT_UNKNOWN = 0, SMSAT_INTERNATIONAL = 1, SMSAT_NATIONAL = 2 };
enum SMS_DATA_ENCODING : DWORD { SMSDE_OPTIMAL = 0, SMSDE_GSM = 1, SMSDE_UCS2 = 2 };

constexpr int SMS_MAX_ADDRESS_LENGTH = 256;

struct SMS_ADDRESS {
  SMS_ADDRESS_TYPE smsatAddressType;
  WCHAR ptsAddress[SMS_MAX_ADDRESS_LENGTH];  // zero-terminated; a leading "+" is dropped
};
static_assert(sizeof(SMS_ADDRESS) == 516, "SMS_ADDRESS is 516 bytes");

// The text provider's specific data, 688 bytes.
constexpr DWORD TEXT_PROVIDER_SPECIFIC_DATA_SIZE = 688;
constexpr DWORD TPSD_MESSAGE_CLASS_OFFSET = 4;
constexpr DWORD TPSD_HEADER_LENGTH_OFFSET = 12;
constexpr DWORD TPSD_HEADER_OFFSET = 16;
constexpr DWORD TPSD_HEADER_CAPACITY = 140;

// Opens the provider for sending (see the contract). phMessageAvailableEvent
// may be null (send mode has no incoming messages; when given it receives
// null).
HRESULT SmsOpen(LPCWSTR ptsMessageProtocol, DWORD dwMessageModes, SMS_HANDLE* psmshHandle,
                HANDLE* phMessageAvailableEvent);

// Sends one SMS (see the contract). pbData holds UTF-16 units (dwDataSize
// bytes, 2 per unit); psmsaSMSCAddress and pstValidityPeriod must be null;
// the destination's address must be terminated within its array and hold
// digits the radio can send; pbProviderSpecificData holds exactly
// TEXT_PROVIDER_SPECIFIC_DATA_SIZE bytes, with a header length of at most
// TPSD_HEADER_CAPACITY; dwOptions must be 0. Any other argument fails with
// E_INVALIDARG, as does SMSDE_OPTIMAL. psmsmidMessageID, when given,
// receives the radio's command id once the radio has taken the message
// (also when the network then fails it).
HRESULT SmsSendMessage(SMS_HANDLE smshHandle, const SMS_ADDRESS* psmsaSMSCAddress,
                       const SMS_ADDRESS* psmsaDestinationAddress, const SYSTEMTIME* pstValidityPeriod,
                       const BYTE* pbData, DWORD dwDataSize, const BYTE* pbProviderSpecificData,
                       DWORD dwProviderSpecificDataSize, SMS_DATA_ENCODING smsdeDataEncoding, DWORD dwOptions,
                       SMS_MESSAGE_ID* psmsmidMessageID);

// Releases the handle: S_OK, or E_INVALIDARG for an unknown one.
HRESULT SmsClose(SMS_HANDLE smshHandle);
