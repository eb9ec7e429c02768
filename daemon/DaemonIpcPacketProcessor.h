// The packet reader of one IPC connection: reads a packet's one-byte
// connection type and hands the rest of the packet to the command set of
// that type. Connection type 2 carries the SMS commands (open and close a
// listener, read, find and check stored messages), little-endian, one
// command and one reply per packet; daemon/IpcProtocol.h defines them.
//
// The processor keeps no state between packets; it works on the listener
// registry and message store it was built with (by default the process-wide
// ones of daemon/DaemonGlobals.h). Its calls may run on any number of
// connection threads at once.
#pragma once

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

 private:
  ListenerRegistry* m_pRegistry;
  MsgStore* m_pStore;
};
