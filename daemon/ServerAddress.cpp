#include "daemon/ServerAddress.h"

#include <algorithm>
#include <cstring>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "daemon/RegUtil.h"
#include "platform/device_address.h"
#include "platform/strings.h"
#include "platform/window.h"
#include "platform/winsock.h"

void GetHostIpList(std::vector<std::string>& list) {
  list.clear();
  char szHostName[128];
  std::memset(szHostName, 0, sizeof szHostName);
  if (gethostname(szHostName, sizeof szHostName) != 0) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "GetHostIpList", false, true, "gethostname error %ld", WSAGetLastError());
    return;
  }
  szHostName[sizeof szHostName - 1] = '\0';
  hostent* pHost = gethostbyname(szHostName);
  if (pHost == nullptr) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "GetHostIpList", false, true, "gethostbyname returns NULL");
    return;
  }
  // Only IPv4 entries fit an in_addr; the resolver gives no others here.
  if (pHost->h_addrtype != AF_INET || pHost->h_length != static_cast<int>(sizeof(in_addr))) return;
  for (char** ppEntry = pHost->h_addr_list; *ppEntry != nullptr; ++ppEntry) {
    in_addr address;
    std::memcpy(&address, *ppEntry, sizeof address);
    list.push_back(inet_ntoa(address));
  }
}

bool IsPrivateNetworkAddress(const std::string& strAddress) {
  return strAddress.starts_with("169.254.") || strAddress.starts_with("192.168.");
}

namespace {

// The device's loopback address, or the exception that ends the server.
std::string OwnAddress() {
  std::string strAddress;
  std::string strProblem;
  if (platform::ReadDeviceAddress(&strAddress, &strProblem)) return strAddress;
  throw IOException(ErrorLineMessage("GetDeviceServerIP",
                                     "the device's own address is unknown: ", platform::Utf8ToUtf16(strProblem)),
                    SystemErrorCode(WSAEADDRNOTAVAIL));
}

}  // namespace

std::string GetDeviceServerIP() {
  if (GetSettingDword(u"RunWmaTck") == 0) return OwnAddress();
  if (FindWindowW(u"ActiveSync", nullptr) == nullptr) return OwnAddress();
  std::vector<std::string> addresses;
  GetHostIpList(addresses);
  std::erase_if(addresses, [](const std::string& a) { return !IsPrivateNetworkAddress(a); });
  if (!addresses.empty()) return addresses.front();
  // ERROR level on purpose for this fallback, which is not a failure: the log shows it at once.
  TraceLine(TRACE_LEVEL_ERROR, "GetDeviceServerIP") << "ActiveSync is running but none of private network IP found";
  return OwnAddress();
}
