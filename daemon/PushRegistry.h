// The push registry: per SMS port, the MIDlet that a message for that port
// starts, and the launch of the VM for it.
//
// A registration is the REG_SZ value named after the port in decimal under
// HKEY_CURRENT_USER\Software\Ostrid\PushRegistry\<protocol> (the daemon only
// uses "sms"), written by other software: four fields separated by TABs, the
// sender filter, the MIDlet suite name, the vendor name and the MIDlet class
// name. The values come from outside the daemon, so the names reach the VM's
// command line quoted: each arrives as exactly one argument whatever it holds.
// Every call reads the registry afresh; nothing is cached or shared, so any
// thread may call (the receiving side calls on the radio's thread).
#pragma once

#include <optional>
#include <string>

#include "platform/win_types.h"

// The registry key of the push registrations of a protocol, below
// HKEY_CURRENT_USER.
std::u16string PushRegistryPath(const std::u16string& strProtocol);

// Reads the registration of the port (its decimal text) for the protocol.
// The value is cut at every TAB and empty pieces are dropped, so repeated,
// leading and trailing TABs are allowed but an empty field cannot be given;
// exactly four pieces must remain. Returns S_OK with the four outputs set;
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (0x80070002) when the value cannot
// be read (no key, no value, not REG_SZ, empty); E_FAIL when it does not
// split into four fields. On failure the outputs are left as they were.
// Nothing is logged.
HRESULT GetPushRegistryEntry(const std::u16string& strProtocol, const std::u16string& strPort,
                             std::u16string& strFilter, std::u16string& strSuiteName, std::u16string& strVendorName,
                             std::u16string& strMIDletClass);

// One port's "sms" registration, its four fields.
struct SmsPushEntry {
  std::u16string strFilter;
  std::u16string strSuiteName;
  std::u16string strVendorName;
  std::u16string strMIDletClass;
};

// The "sms" registration of nPort (GetPushRegistryEntry for its decimal
// text); nullopt when it is missing or malformed. Nothing is logged.
std::optional<SmsPushEntry> GetSmsPushEntry(INT nPort);

// How the radio gave a message's sender: as a phone number, or as a name
// (an alphanumeric sender, which anyone can choose, "+4471234567" included).
enum class SenderKind { kNumber, kText };

// True for a filter that names phone numbers: made only of "+", digits, "?"
// and "*", with at least one "+" or digit (a filter of wildcards alone, such
// as "*", names no kind of sender).
bool IsNumberFilter(const std::u16string& strFilter);

// True when the whole address matches the filter: a case-sensitive wildcard
// match over UTF-16 units in which "*" matches any run of units (the empty
// one included), "?" exactly one unit, and every other unit only itself. A
// number filter (IsNumberFilter) matches a sender of kind kText never, so a
// name that reads like a number does not pass for one.
bool MatchSenderFilter(const std::u16string& strFilter, const std::u16string& strAddress, SenderKind kind);

// The text to put between double quotes so that the phone's command-line
// rules give `strArgument` back as one argument: a quote becomes \", the
// backslashes right before a quote or at the end are doubled, and every other
// unit stays as it is.
std::u16string EscapeInsideQuotes(const std::u16string& strArgument);

// The VM's command line for a push launch:
// -SuiteName "<suite>" -VendorName "<vendor>" -MIDletClass "<class>", each
// name escaped with EscapeInsideQuotes.
std::u16string BuildPushCommandLine(const std::u16string& strSuiteName, const std::u16string& strVendorName,
                                    const std::u16string& strMIDletClass);

// Launches the VM for a message to nPort from strAddress (of the kind) when
// the "sms" registration of the port exists and its filter matches the
// sender (MatchSenderFilter): the
// program is the setting Ostrid_Dir ("" when absent) followed by
// "\Ostrid_VM.exe", the command line that of BuildPushCommandLine. True when
// the process was started. A missing or malformed registration and a filter
// that does not match give false without a log line; a start that fails
// gives false with LaunchProcess's ERROR line. The VM is not waited for.
bool LaunchPushedMIDlet(INT nPort, const std::u16string& strAddress, SenderKind kind);
