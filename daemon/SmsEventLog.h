// The daemon's own account of what becomes of each SMS: one INFO line under
// the function name "SmsEvent" for every step the other log lines leave
// silent, so that a reader can follow a message from the radio to the VM.
// The texts are fixed (scripts may match them); %s stands for the sender,
// %d for numbers:
//
//   received from <sender> to port <port>, 1 part
//   received from <sender> to port <port>, part <n> of <count>
//   stored from <sender> to port <port> in slot <slot> (<why>)
//   stored from <sender> to port <port> in slot <slot>, waiting for the other parts (<why>)
//   VM launched for port <port>
//   handed to the waiting test kit on port <port>
//   handed to the listener of port <port>
//   dropped from <sender> to port <port>: <why>
//   read by the VM from port <port> (slot <slot>)
//
// <why> is the receive decision's reason (daemon/ReceiveDecide.h) or, for a
// whole message nobody took, "nobody took it". The lines are on unless the
// DWORD setting TraceLogSmsEvents is 0 (read when the trace log is opened,
// daemon/TraceLogFile.h). A sender's control characters are written as '?',
// so an address from the radio cannot forge a line. Safe from any thread.
#pragma once

#include <string>

// Turns the lines on or off (the daemon: from TraceLogSmsEvents at start-up;
// on until then).
void SmsEventLog_SetEnabled(bool bEnabled);
bool SmsEventLog_Enabled();

void SmsEventLog_Received(const std::u16string& strSender, int nPort, int nPart, int nParts);
void SmsEventLog_Stored(const std::u16string& strSender, int nPort, int nSlot, bool bWhole, const char* pszWhy);
void SmsEventLog_Launched(int nPort);
void SmsEventLog_TestKitWoken(int nPort);
void SmsEventLog_HandedToListener(int nPort);
void SmsEventLog_Dropped(const std::u16string& strSender, int nPort, const char* pszWhy);
void SmsEventLog_Read(int nPort, int nSlot);
