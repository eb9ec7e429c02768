// `ostrid event`: waits for, looks at, sets and resets the device's named
// events from the shell.
//
//   ostrid event wait NAME [--timeout S]   exit 0 once signalled, 1 on time-out
//   ostrid event state NAME                prints "set" or "reset"
//   ostrid event set NAME | reset NAME
//
// `wait` holds the event while it waits (creating it, manual reset and not
// signalled, when no live process holds it), so a program that creates the
// name later opens the same event. `state` only looks: it never creates an
// event (nor a device) and never keeps one alive. `set` and `reset` act on a live event
// only, since one they created would end with them.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/named_event.h"
#include "platform/strings.h"
#include "platform/threads.h"
#include "tools/Command.h"

namespace {

const char kDescription[] =
    "wait   waits until the named event is signalled (exit 0) or S seconds\n"
    "       (a decimal number) have passed (exit 1). While it waits it holds\n"
    "       the event; when no live process holds one of that name it creates\n"
    "       it, manual reset and not signalled. Waiting consumes the signal\n"
    "       of an auto-reset event.\n"
    "state  prints \"set\" or \"reset\"; exit 1 when no live process holds an\n"
    "       event of that name. It creates nothing and holds nothing.\n"
    "set    signals a live event; reset makes it non-signalled.\n";

// The event name as UTF-16; false for text that is not UTF-8 or too long.
bool ParseName(const std::string& text, std::u16string* pName, std::string* pProblem) {
  if (text.empty()) {
    *pProblem = "empty event name";
    return false;
  }
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr,
                                  0);
  if (units <= 0) {
    *pProblem = "event name is not valid UTF-8";
    return false;
  }
  pName->assign(static_cast<std::size_t>(units), u'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), pName->data(), units);
  if (pName->size() > platform::kMaxEventNameUnits) {
    *pProblem = "event name longer than " + std::to_string(platform::kMaxEventNameUnits) + " characters";
    return false;
  }
  return true;
}

std::string ErrorText(const std::string& what, const std::string& name) {
  return what + " " + name + ": error " + std::to_string(GetLastError());
}

int Wait(const std::string& nameText, const std::u16string& name, DWORD dwTimeout) {
  HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (hEvent == nullptr) throw tools::ToolError(ErrorText("cannot open event", nameText));
  DWORD result = WaitForSingleObject(hEvent, dwTimeout);
  DWORD dwErr = GetLastError();
  CloseHandle(hEvent);
  switch (result) {
    case WAIT_OBJECT_0: return 0;
    case WAIT_TIMEOUT: throw tools::ToolError("timed out waiting for event " + nameText);
    default: SetLastError(dwErr); throw tools::ToolError(ErrorText("cannot wait for event", nameText));
  }
}

int State(const std::string& nameText, const std::u16string& name) {
  bool bSignalled = false;
  if (!platform::QueryNamedEventState(name, &bSignalled)) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) throw tools::ToolError("no event named " + nameText);
    throw tools::ToolError(ErrorText("cannot read event", nameText));
  }
  std::printf("%s\n", bSignalled ? "set" : "reset");
  return 0;
}

int Modify(const std::string& nameText, const std::u16string& name, DWORD dwFunc) {
  HANDLE hEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (hEvent == nullptr) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) throw tools::ToolError("no event named " + nameText);
    throw tools::ToolError(ErrorText("cannot open event", nameText));
  }
  BOOL bOk = EventModify(hEvent, dwFunc);
  DWORD dwErr = GetLastError();
  CloseHandle(hEvent);
  if (!bOk) {
    SetLastError(dwErr);
    throw tools::ToolError(ErrorText("cannot change event", nameText));
  }
  return 0;
}

int Run(const std::vector<std::string>& args);

const tools::Command kEvent{
    .name = "event",
    .summary = "wait for, look at, set or reset a named event",
    .verbs =
        {{.name = "wait", .operands = "NAME", .options = {{"--timeout", "S", "a number of seconds"}}, .maxOperands = 1},
         {.name = "state", .operands = "NAME", .maxOperands = 1},
         {.name = "set", .operands = "NAME", .maxOperands = 1},
         {.name = "reset", .operands = "NAME", .maxOperands = 1}},
    .description = kDescription,
    .run = Run,
};

int Run(const std::vector<std::string>& args) {
  const tools::Verb& verb = tools::VerbOrThrow(kEvent, args);
  const std::string name = verb.name;
  const tools::ParsedArgs parsed = tools::ParseOrThrow(kEvent, verb, args, 1);
  if (parsed.operands.empty()) throw tools::UsageError("event", "missing event name");
  const std::string& nameText = parsed.operands[0];
  std::u16string eventName;
  std::string problem;
  if (!ParseName(nameText, &eventName, &problem)) throw tools::UsageError("event", problem);
  DWORD dwTimeout = INFINITE;
  tools::TimeoutOption("event", parsed, &dwTimeout);

  if (name == "wait") return Wait(nameText, eventName, dwTimeout);
  if (name == "state") {
    tools::RequireExistingDevice();
    return State(nameText, eventName);
  }
  return Modify(nameText, eventName, name == "set" ? EVENT_SET : EVENT_RESET);
}

const tools::CommandRegistration kRegistration(kEvent);

}  // namespace
