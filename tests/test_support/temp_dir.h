// A fresh temporary directory per test, removed with everything in it.
#ifndef TARSK_TESTS_TEST_SUPPORT_TEMP_DIR_H_
#define TARSK_TESTS_TEST_SUPPORT_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarsk::test_support {

// Ties a directory made by mkdtemp to the object's lifetime: the constructor creates it, the path
// helpers name files beneath it, and the destructor deletes the tree. Copying is disabled, so no
// two objects delete the same directory.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarsk-test-XXXXXX";
    // mkdtemp overwrites the X's in place, hence the writable buffer; path_ is set only on
    // success.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports failures without throwing, which a destructor must not do.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A missing file reads as "", just like an empty one.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace tarsk::test_support

#endif  // TARSK_TESTS_TEST_SUPPORT_TEMP_DIR_H_
