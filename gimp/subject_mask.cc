/*
 * Carries a layer's pixels to the worker and its mask back through two files in a private folder.
 * LayerFrame checks the size, clears folders left by dead processes and opens the frame file;
 * add_rows appends strips to it, and mask closes it, has the client write the second file and
 * checks what came back. WorkerStart runs the client's start on a thread meanwhile, and its wait
 * must return before mask uses that client.
 */
#include "gimp/subject_mask.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "client/host_files.h"
#include "subject_worker/client.h"

namespace subject_worker_gimp {

namespace {

constexpr char kCannotWrite[] = "Cannot write the layer's pixels to a temporary file in ";

constexpr char kFolderPrefix[] = "subject-worker-gimp-";

// GIMP ends a plug-in with SIGKILL when its progress is cancelled, and then its folder
// stays behind; the next run removes the folders of ours whose process is gone.
void remove_abandoned_folders(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return;
  const size_t prefix = std::strlen(kFolderPrefix);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix, kFolderPrefix) != 0) continue;
    char* end = nullptr;
    // For subject-worker-gimp-1234-AbC this gives 1234 and leaves end at the dash after it. A name
    // without digits gives 0 and is skipped below, as is one whose process still has an entry in
    // /proc.
    const long pid = std::strtol(name.c_str() + prefix, &end, 10);
    struct stat st;
    if (pid <= 0 || *end != '-' ||
        ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0)
      continue;
    const std::string path = root + "/" + name;
    // lstat does not follow a symbolic link, so only real folders owned by this user are removed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    std::error_code ignored;
    // With the error code, a removal that fails does not stop the new layer.
    std::filesystem::remove_all(path, ignored);
  }
  ::closedir(dir);
}

std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n);
  // Going from the right leaves the positions still to come unchanged: 268402689 gets commas at 6,
  // then at 3, and becomes 268,402,689. The index is signed because it can fall below 0.
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<size_t>(at), ",");
  return digits;
}

std::string system_error(const std::string& what, int error) {
  return what + ": " + std::strerror(error) + ".";
}

}  // namespace

WorkerStart::WorkerStart(subject_worker::Client& client) {
  // Fails only on kernels before 5.11; the worker then merely holds GIMP's pipes too.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // The thread writes failed_, which is read only after the join in wait(), so it needs no lock.
  thread_ = std::thread([this, &client] { failed_ = client.start(); });
}

WorkerStart::~WorkerStart() {
  // Destroying a std::thread that is still joinable would end the process.
  if (thread_.joinable()) thread_.join();
}

void WorkerStart::wait() {
  if (thread_.joinable()) thread_.join();
  if (!failed_.empty()) throw Failure("subject-worker did not start: " + failed_);
}

LayerFrame::LayerFrame(std::int64_t width, std::int64_t height)
    : width_(width), height_(height), root_(subject_worker::temporary_root()) {
  // Dividing avoids a product that could overflow: at a height of 14000 the widest layer is
  // 268402689 / 14000 = 19171, so 20000 is refused.
  if (width > kMaxPixels / height)
    throw Failure("This layer is too large for subject-worker: " + std::to_string(width) +
                  " x " + std::to_string(height) + " pixels, where it takes at most " +
                  grouped(kMaxPixels) + " (16383 x 16383).");
  remove_abandoned_folders(root_);
  if (const int error = folder_.make(
          root_, kFolderPrefix + std::to_string(::getpid()) + "-"))
    throw Failure(system_error("Cannot make a temporary folder in " + root_, error));
  const std::string frame = folder_.path() + "/frame.bgra";
  fd_.reset(::open(frame.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd_) throw Failure(system_error(std::string(kCannotWrite) + root_, errno));
}

LayerFrame::~LayerFrame() = default;

void LayerFrame::add_rows(const std::uint8_t* rgba, std::int64_t rows) {
  const size_t bytes = static_cast<size_t>(rows * width_ * 4);
  bgra_.resize(bytes);
  for (size_t i = 0; i < bytes; i += 4) {
    // Swaps red and blue: 10, 20, 30, 255 becomes 30, 20, 10, 255.
    bgra_[i] = rgba[i + 2];
    bgra_[i + 1] = rgba[i + 1];
    bgra_[i + 2] = rgba[i];
    bgra_[i + 3] = rgba[i + 3];
  }
  if (const int error = subject_worker::write_whole(fd_.get(), bgra_.data(), bytes))
    throw Failure(system_error(std::string(kCannotWrite) + root_, error));
  // Counted only after the whole strip is written, so mask() can tell an incomplete frame.
  rows_ += rows;
}

std::vector<std::uint8_t> LayerFrame::mask(subject_worker::Client& client) {
  if (rows_ != height_)
    throw Failure("The layer's pixels did not all reach subject-worker: " +
                  std::to_string(rows_) + " of " + std::to_string(height_) + " rows.");
  // A full disk can also show only when the file is closed.
  if (const int error = fd_.close())
    throw Failure(system_error(std::string(kCannotWrite) + root_, error));
  bgra_ = {};

  const std::string output = folder_.path() + "/frame.mask";
  subject_worker::Result r =
      client.mask(folder_.path() + "/frame.bgra", output, width_, height_);
  if (r.refused) throw Failure("subject-worker could not mask this layer: " + r.error);
  if (!r.ok) throw Failure("subject-worker gave no mask: " + r.error);

  const size_t size = static_cast<size_t>(width_ * height_);
  std::vector<std::uint8_t> mask(size);
  const subject_worker::MaskFileRead read =
      subject_worker::read_mask_file(output, mask.data(), size);
  if (read.error != 0)
    throw Failure(system_error("Cannot read subject-worker's mask", read.error));
  if (read.size != size) {
    throw Failure("subject-worker's mask is " + std::to_string(read.size) +
                  " bytes long, not " + std::to_string(width_) + " x " +
                  std::to_string(height_) + ".");
  }
  // One byte above 0 is enough to count as a subject.
  if (std::all_of(mask.begin(), mask.end(), [](std::uint8_t v) { return v == 0; }))
    throw Failure(kNoSubjectMessage);
  return mask;
}

}  // namespace subject_worker_gimp
