// The daemon's local TCP protocol with the VM, defined once for the daemon,
// the ostrid tool and the tests: the connection types, the SMS command codes,
// the SMS command requests and the ReadSmsMsg reply with their encoders and
// decoders, the wParam of the "OstridDaemon/MsgNotify" window message, and the
// test kit's commands (connection type 8) with their status byte and the
// WaitForSmsMsg reply.
//
// A connection carries packets with no length field. Each packet is one byte
// of connection type (0..255), then what that type defines. On connection
// type 2 (the SMS commands) every multi-byte value is little-endian:
//   u8     1 byte
//   i32    4 bytes, little-endian, two's complement
//   i64    8 bytes, little-endian, two's complement
//   bytes  a u32 count N (4 bytes, little-endian), then N bytes
// A request is a u8 command code and its arguments; each command gets exactly
// one reply (see the codes below).
//
// The encoders and decoders are pure: no logging, no globals. The decoders
// take their bytes from the network: every count is checked against the
// bytes given, and nothing outside them is read. A reader of a stream, which
// cannot know where a request or a reply ends, learns it field by field from
// the same definitions (NextRequestStep, the *NextFieldEnd functions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/coding.h"
#include "platform/win_types.h"

namespace ipc {

// The daemon's TCP port, on whichever address it publishes in the registry
// value OstridDaemon.
inline constexpr int kPort = 27021;

// The named event the daemon sets once it listens.
inline constexpr const WCHAR* kStartedEventName = u"OstridDaemonStartedEvent";

// ---- connection types -------------------------------------------------------

// The SMS commands of the VM (below).
inline constexpr std::uint8_t kConnTypeSms = 2;
// The commands of the wireless-messaging test kit, big-endian (below).
inline constexpr std::uint8_t kConnTypeTestKit = 8;

// ---- SMS command codes (connection type 2) ----------------------------------
//
// Code  Arguments                    Reply
// 1     port: i32, VM window: i32    result: i32
// 2     port: i32                    result: i32
// 3     port: i32                    the ReadSmsMsg reply (below)
// 4     time stamp: i64              store index: i32, or -1
// 5     port: i32                    store index: i32, or -1
// 6     time stamp: i64              recorded: u8, 1 or 0
// other none                         result: i32 = kHrNotImplemented

inline constexpr std::uint8_t kCmdOpenSmsListener = 1;
inline constexpr std::uint8_t kCmdCloseSmsListener = 2;
inline constexpr std::uint8_t kCmdReadSmsMsg = 3;
inline constexpr std::uint8_t kCmdFindSmsMsgByTimestamp = 4;
inline constexpr std::uint8_t kCmdFindSmsMsgByDstPort = 5;
inline constexpr std::uint8_t kCmdIsTimestampRecorded = 6;

// ---- SMS command requests ---------------------------------------------------

// One SMS command request. The arguments its code takes (the table above)
// are sent, in that order; the other fields are not, and an unknown code
// takes none.
struct SmsRequest {
  std::uint8_t m_cCommand = 0;
  std::int32_t m_nPort = 0;        // commands 1, 2, 3 and 5
  std::uint32_t m_dwWindow = 0;    // command 1: the VM window's handle
  std::int64_t m_llTimestamp = 0;  // commands 4 and 6

  bool operator==(const SmsRequest&) const = default;
};

// The whole packet of a request: kConnTypeSms, the code, the arguments.
coding::Bytes EncodeSmsRequest(const SmsRequest& request);

// ---- result codes (i32 HRESULTs) --------------------------------------------

// Done.
inline constexpr HRESULT kHrOk = S_OK;
// Open: a listener whose opener's window is alive holds the port (0x800700B7).
inline constexpr HRESULT kHrAlreadyExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
// Close: no listener for the port; read: no message for it (0x80070002).
inline constexpr HRESULT kHrNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
// An unknown command code (0x80004001).
inline constexpr HRESULT kHrNotImplemented = E_NOTIMPL;

// ---- the ReadSmsMsg reply (command 3) ---------------------------------------
//
// Field          Wire type  Content
// result         i32        kHrOk, or the failure (kHrNotFound); a failure
//                           ends the reply
// address        bytes      "sms://" and the sender as 8-bit text, no zero
// binary flag    u8         1 binary, 0 text
// time stamp     i64        milliseconds since 1970
// payload        bytes      the bytes of a binary message, the UTF-8 text of
//                           a text message

// A received SMS as the VM is given it.
struct SmsMsgRecord {
  std::string m_strAddress;  // "sms://" and the sender's address
  bool m_bIsBinary = false;
  std::int64_t m_llTimestamp = 0;
  coding::Bytes m_payload;

  bool operator==(const SmsMsgRecord&) const = default;
};

struct ReadSmsMsgReply {
  HRESULT m_hr = kHrOk;
  SmsMsgRecord m_msg;  // on the wire only when m_hr is kHrOk; empty otherwise

  bool operator==(const ReadSmsMsgReply&) const = default;
};

// The reply's bytes: the result alone when it is not kHrOk, else all fields.
// REQUIRES: the address and the payload are each below 2^32 bytes.
coding::Bytes EncodeReadSmsMsgReply(const ReadSmsMsgReply& reply);

enum class DecodeStatus {
  kOk,
  kTruncated,      // the bytes end inside a field
  kTrailingBytes,  // the reply (or request) ends before the bytes do
  kOtherType,      // a request packet of another connection type
};

// Decodes a reply that is exactly `bytes`. On kOk `*pReply` holds it; on a
// failure `*pReply` is unspecified. A binary flag other than 0 reads as
// binary.
DecodeStatus DecodeReadSmsMsgReply(coding::ByteView bytes, ReadSmsMsgReply* pReply);

// Decodes a request packet that is exactly `bytes`, from its connection type
// on. On kOk `*pRequest` holds it, with 0 in the fields its code does not
// take; on a failure `*pRequest` is unspecified.
DecodeStatus DecodeSmsRequest(coding::ByteView bytes, SmsRequest* pRequest);

// ---- reading a request from a stream ----------------------------------------
//
// A packet has no length field, so a reader of a stream takes a request field
// by field: it asks NextRequestStep which field comes next and where it ends,
// receives until it holds that many bytes, and asks again, until the request
// is complete. A step is never longer than its field, so the reader takes no
// byte of the next packet; a count is a step of its own, before its bytes.

// The fields of a request (and of the replies), as a step names them.
enum class Field : std::uint8_t {
  kNone,  // no field: the request is complete
  kConnType,
  kCommand,
  kPort,
  kWindow,
  kTimestamp,
  kAddressCount,
  kAddress,  // the bytes of the address
  kBinaryFlag,
  kPayloadCount,
  kPayload,  // the bytes of the payload
  kResult,
  kStatus,
};

struct RequestStep {
  // The first field the bytes do not hold in full; kNone when they hold the
  // whole request.
  Field m_field = Field::kNone;
  // Where that field ends, counted from the connection type (saturating at
  // SIZE_MAX); for a complete request, its length, at most prefix.size().
  std::size_t m_nEnd = 0;

  bool operator==(const RequestStep&) const = default;
};

// The next step for a reader that holds `prefix`, the first bytes of a packet
// from its connection type on. A connection type other than kConnTypeSms and
// kConnTypeTestKit makes a packet of that one byte; an unknown command code
// ends its request (it takes no arguments).
RequestStep NextRequestStep(coding::ByteView prefix);

// For a reader of a stream, which cannot know the reply's length in advance:
// given the first bytes of a reply, the offset at which the first field that
// `prefix` does not hold in full ends. The reader receives until it has that
// many bytes and asks again; the steps are the reply's fields, so a step is
// never longer than a field (a count announcing N bytes gives a step of N).
// Once `prefix` holds the whole reply, the reply's length, which is then at
// most prefix.size(). Saturates at SIZE_MAX.
std::size_t ReadSmsMsgReplyNextFieldEnd(coding::ByteView prefix);

// ---- the "OstridDaemon/MsgNotify" window message ----------------------------
//
// Posted (lParam 0) to the window a listener was opened with when a message
// for its port is stored; the VM answers with ReadSmsMsg. wParam:
//   bits 24..31  the kind: kMsgNotifyKindSms
//   bits 16..23  0
//   bits  0..15  the destination port

inline constexpr const WCHAR* kMsgNotifyName = u"OstridDaemon/MsgNotify";
inline constexpr std::uint8_t kMsgNotifyKindSms = 0x02;

struct MsgNotifyParam {
  std::uint8_t m_cKind = 0;
  std::uint16_t m_wPort = 0;

  bool operator==(const MsgNotifyParam&) const = default;
};

// The wParam announcing an SMS for `nDstPort`, of which the low 16 bits are
// kept: 0x02000000 + (port & 0xFFFF).
constexpr WPARAM ComposeMsgNotifyWParam(std::int32_t nDstPort) {
  return (static_cast<WPARAM>(kMsgNotifyKindSms) << 24) | (static_cast<WPARAM>(nDstPort) & 0xFFFFu);
}

// The kind and the port of a wParam; nullopt when bits 16..23 are not 0.
constexpr std::optional<MsgNotifyParam> SplitMsgNotifyWParam(WPARAM wParam) {
  if ((wParam & 0x00FF0000u) != 0) return std::nullopt;
  return MsgNotifyParam{static_cast<std::uint8_t>(wParam >> 24), static_cast<std::uint16_t>(wParam & 0xFFFFu)};
}

// ---- test-kit commands (connection type 8, big-endian) ----------------------
//
// On connection type 8 every multi-byte value is big-endian:
//   u8     1 byte
//   i64    8 bytes, big-endian, two's complement
//   bytes  a u32 count N (4 bytes, big-endian), then N bytes
// A request is a u8 command code and its arguments:
//
// Code  Command        Arguments                          Reply
// 1     SendSmsMsg     address: bytes, binary flag: u8,   status: u8
//                      payload: bytes
// 2     WaitForSmsMsg  address: bytes                     the WaitForSmsMsg reply
// other                none                               none: nothing is sent
//
// The address is the UTF-8 text of a messaging address "sms://host:port"
// (daemon/WmaUrl.h). The payload of a SendSmsMsg is the bytes to send (flag
// 1) or the UTF-8 text (flag 0); the daemon refuses other flags with
// kStatusFailure. WaitForSmsMsg waits (at most 5 minutes) for the next
// message for the address's port; one test kit can wait at a time, and a
// second one is refused with kStatusFailure while the first waits.

inline constexpr std::uint8_t kCmdSendSmsMsg = 1;
inline constexpr std::uint8_t kCmdWaitForSmsMsg = 2;

inline constexpr std::uint8_t kBinaryFlagText = 0;
inline constexpr std::uint8_t kBinaryFlagBinary = 1;

// The status byte that opens every test-kit reply.
inline constexpr std::uint8_t kStatusOk = 0x00;
inline constexpr std::uint8_t kStatusFailure = 0xFF;

struct SendSmsMsgRequest {
  std::string m_strAddress;                  // UTF-8 messaging address
  std::uint8_t m_cBinary = kBinaryFlagText;  // kBinaryFlag*; sent as given
  coding::Bytes m_payload;                   // the bytes, or the UTF-8 text

  bool operator==(const SendSmsMsgRequest&) const = default;
};

// Any test-kit request, as the daemon reads it: the code and the arguments
// it takes (the table above); the other fields are not sent, and an unknown
// code takes none.
struct TestKitRequest {
  std::uint8_t m_cCommand = 0;
  std::string m_strAddress;                  // commands 1 and 2
  std::uint8_t m_cBinary = kBinaryFlagText;  // command 1
  coding::Bytes m_payload;                   // command 1

  bool operator==(const TestKitRequest&) const = default;
};

// The whole packet of a request: the connection type, the code, the
// arguments. REQUIRES: every field below 2^32 bytes.
coding::Bytes EncodeTestKitRequest(const TestKitRequest& request);
coding::Bytes EncodeSendSmsMsgRequest(const SendSmsMsgRequest& request);
coding::Bytes EncodeWaitForSmsMsgRequest(const std::string& strAddress);

// Decodes a request packet that is exactly `bytes`, from its connection type
// on, as DecodeSmsRequest does: the fields its code does not take are left
// empty (the binary flag kBinaryFlagText).
DecodeStatus DecodeTestKitRequest(coding::ByteView bytes, TestKitRequest* pRequest);

// The WaitForSmsMsg reply:
//
// Field          Wire type  Content
// status         u8         kStatusOk, or the failure (kStatusFailure); a
//                           failure ends the reply
// address        bytes      "sms://" and the sender as 8-bit text, no zero
// binary flag    u8         1 binary, 0 text
// time stamp     i64        milliseconds since 1970
// payload        bytes      the bytes of a binary message, the UTF-8 text of
//                           a text message
//
// The fields after the status are those of the ReadSmsMsg reply, big-endian.
struct WaitForSmsMsgReply {
  std::uint8_t m_cStatus = kStatusOk;
  SmsMsgRecord m_msg;  // on the wire only when m_cStatus is kStatusOk; empty otherwise

  bool operator==(const WaitForSmsMsgReply&) const = default;
};

// The reply's bytes: the status alone when it is not kStatusOk, else all
// fields. REQUIRES: the address and the payload are each below 2^32 bytes.
coding::Bytes EncodeWaitForSmsMsgReply(const WaitForSmsMsgReply& reply);

// Decodes a reply that is exactly `bytes`, as DecodeReadSmsMsgReply does.
DecodeStatus DecodeWaitForSmsMsgReply(coding::ByteView bytes, WaitForSmsMsgReply* pReply);

// The stream reader's next step, as ReadSmsMsgReplyNextFieldEnd gives it.
std::size_t WaitForSmsMsgReplyNextFieldEnd(coding::ByteView prefix);

}  // namespace ipc
