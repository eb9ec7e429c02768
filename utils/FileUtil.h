// Path helpers.
#pragma once

#include <string>

class PathUtil {
 public:
  // True when the file system reports attributes for the device path (a file
  // or a directory exists there). Otherwise writes the ERROR line
  // "[PathUtil::CheckFileExistence]GetFileAttributes(<path>) failed,dwErr=<n>"
  // and returns false.
  static bool CheckFileExistence(const std::u16string& strPath);
};
