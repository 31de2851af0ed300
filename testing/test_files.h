#ifndef SUBJECT_WORKER_TESTING_TEST_FILES_H_
#define SUBJECT_WORKER_TESTING_TEST_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace testing_files {

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

std::string read_bytes(const std::string& path);  // throws std::runtime_error
void write_bytes(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// A photo that scripts/setup provides, by file name.
std::string photo(const std::string& name);

}  // namespace testing_files

#endif  // SUBJECT_WORKER_TESTING_TEST_FILES_H_
