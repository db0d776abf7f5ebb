// The output file under a temporary name until the conversion is complete:
// a failed run leaves neither a partial file under the final name nor a
// damaged file that was there before. Main thread only.
#pragma once

#include <string>

namespace vornix {

class PendingOutputFile {
 public:
  PendingOutputFile() = default;
  ~PendingOutputFile() { discard(); }
  PendingOutputFile(const PendingOutputFile&) = delete;
  PendingOutputFile& operator=(const PendingOutputFile&) = delete;

  // The name the output is to be written under: a new, empty file beside
  // `finalName` when the result can be renamed into place; `finalName` itself
  // for what cannot be renamed (standard output, devices, pipes) or when no
  // file can be made in that folder.
  std::string prepare(const std::string& finalName);
  // Renames the finished file into place; 0, or -1 after an ERROR line (the
  // temporary file is then removed).
  int commit();
  // Removes the temporary file unless it was committed; nothing otherwise.
  void discard();

  const std::string& temporaryName() const { return temporaryName_; }

 private:
  std::string temporaryName_;  // empty: written in place, or already done
  std::string finalName_;
};

}  // namespace vornix
