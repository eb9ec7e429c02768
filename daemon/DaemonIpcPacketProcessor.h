// The packet reader of one IPC connection: reads a packet's one-byte
// connection type and hands the rest of the packet to the command set of
// that type. Connection type 2 carries the SMS commands (open and close a
// listener, read, find and check stored messages), little-endian, one
// command and one reply per packet; connection type 8 the test kit's
// commands (send an SMS, wait for one; daemon/WmaNciTckCommands.h),
// big-endian; daemon/IpcProtocol.h defines both.
//
// The processor keeps no state between packets; it works on the listener
// registry, message store and test-kit set-up it was built with (by default
// the process-wide ones of daemon/DaemonGlobals.h and the daemon's send
// routes). Its calls may run on any number of connection threads at once.
#pragma once

#include <memory>

#include "daemon/IpcProtocol.h"
#include "daemon/WmaNciTckCommands.h"

class DataInputStream;
class GenericMsg;
class SmsMsg;
class IInputStream;
class IOutputStream;
class ListenerRegistry;
class MsgStore;

class DaemonIpcPacketProcessor {
 public:
  // Works on the process-wide listener registry and message store; they must
  // exist (DaemonGlobals) whenever a packet is processed.
  DaemonIpcPacketProcessor();
  // Works on the given objects, which must outlive the processor.
  DaemonIpcPacketProcessor(ListenerRegistry& registry, MsgStore& store);
  // The same with the test-kit commands' wait state, limit and routes.
  DaemonIpcPacketProcessor(ListenerRegistry& registry, MsgStore& store, const WmaNciTckSetup& testKit);

  // Reads one packet from `in` and answers it on `out`. Returns false when
  // the connection is to end because the peer closed it or a receive failed
  // (no connection-type byte came); true after a packet was handled,
  // including an unknown connection type, which is logged and of which
  // nothing more is read. The daemon's own exceptions (IOException for a
  // request cut short or a reply that cannot be written, ...) and standard
  // exceptions leave it and end the connection; a request cut short writes
  // no reply bytes.
  bool ProcessPacket(IInputStream& in, IOutputStream& out);

  // Serves one SMS command (the bytes after a connection type of 2): reads
  // the whole request, then writes exactly one reply in one piece.
  void HandleSms(IInputStream& in, IOutputStream& out);

  // Serves one test-kit command (the bytes after a connection type of 8):
  // reads the whole request; SendSmsMsg and WaitForSmsMsg write one reply in
  // one piece, an unknown code reads and writes nothing more.
  void HandleWmaNciTck(IInputStream& in, IOutputStream& out);

  // Reads the next field of the request whose first bytes, from its
  // connection type on, `packet` holds (ipc::NextRequestStep gives the
  // field), and appends it. Returns false, reading nothing, when `packet`
  // holds the whole request. Takes no byte of the next packet. A field cut
  // short fails as reading that field from `in` always has: the payload's
  // bytes as a byte array's (IInputStream::ThrowReadTruncated with the whole
  // payload expected), an address's as a string's, a number as ReadFully's;
  // `packet` then holds what arrived. Memory grows with the bytes that
  // arrive, not with a count.
  static bool ReadRequestField(DataInputStream& in, coding::Bytes& packet);

  // A stored message as the VM is given it: "sms://" and the sender as 8-bit
  // text (UTF-8), the binary flag, the time stamp, the payload bytes.
  // Throws std::bad_alloc when memory runs out.
  static ipc::SmsMsgRecord RecordOf(const SmsMsg& msg);

 private:
  // Returns a message whose reply could not be delivered to the store, into
  // its lowest free slot, with an ERROR line under the handler's name.
  static void PutBack(MsgStore& store, std::unique_ptr<GenericMsg>& pMsg, const char* pszHandler);

  MsgStore& Store();

  ListenerRegistry* m_pRegistry;
  MsgStore* m_pStore;
  WmaNciTckSetup m_testKit;
};
