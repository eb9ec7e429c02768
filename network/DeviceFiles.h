// The files a network keeps in a member's device root (the device of
// OSTRID_DEVICE, platform/device.h):
//   radio/number   the member's number, one line: "+15555550101\n"
//   radio/address  the device's loopback address, one line: "127.0.0.2\n";
//                  absent, the device is alone and uses 127.0.0.1
// Both are read and written beneath the root, never through a link, and
// replaced whole (a new file renamed over the old one); the address through
// platform/device_address.h, its one definition.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "network/SimNetwork.h"

namespace simnet {

// The device's number; std::nullopt when it has none. False (with the
// problem) when the file is there but cannot be read or holds no number.
bool ReadDeviceNumber(std::optional<Number>* pNumber, std::string* pProblem);

// Keeps the number in the device.
bool WriteDeviceNumber(const Number& number, std::string* pProblem);

// The device's address as radio/address gives it; empty when it has none
// (or the file holds no address of a member).
std::string ReadDeviceAddressFile();

// Keeps `dotted` (a member address, see Members.h) as the device's address.
bool WriteDeviceAddressFile(std::string_view dotted, std::string* pProblem);

// Removes the device's address: it is alone again.
bool ClearDeviceAddressFile(std::string* pProblem);

}  // namespace simnet
