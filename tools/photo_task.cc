#include "tools/photo_task.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <system_error>

#include "client/staged_output.h"
#include "tools/std_streams.h"

namespace subject_cut {
namespace {

namespace fs = std::filesystem;
using subject_worker::Result;
using subject_worker::ResultKind;

Outcome run_task(subject_worker::Client& client, const Task& task, const Job& job) {
  Outcome outcome;
  const std::string source = task.input == "-" ? job.stdin_copy : task.input;
  const std::string target =
      task.output == "-" ? job.scratch + "/stdout." + extension_of(job.look.format)
                         : task.output;
  std::error_code error;
  fs::path parent = fs::path(target).parent_path();
  if (!parent.empty() && !fs::is_directory(parent, error)) {
    error.clear();
    fs::create_directories(parent, error);
    if (error) {
      outcome.reason =
          "cannot make the folder " + parent.string() + ": " + error.message();
      return outcome;
    }
  }

  Result result;
  if (task.kind == Kind::kFrame) {
    // The worker writes a mask in place, so it writes to a file beside the output,
    // which takes the output's place only once it is whole.
    try {
      subject_worker::StagedOutput mask(target);
      result = client.mask(source, mask.path(), job.frame_width, job.frame_height);
      result.error = mask.naming_target(result.error);
      if (result.ok) mask.commit();
    } catch (const subject_worker::StagedOutput::Failure& e) {
      result = Result::failure(ResultKind::kCannotWriteOutput, e.what());
    }
    outcome.width = job.frame_width;
    outcome.height = job.frame_height;
  } else if (!job.look.is_workers_own()) {
    // The worker's cut-out goes to a file beside the output, which is removed again.
    try {
      subject_worker::StagedOutput cutout(target);
      result = client.cut(source, cutout.path());
      result.error = cutout.naming_target(result.error);
      if (result.ok) {
        subject_worker::StagedOutput staged(target);
        // Errors name the output, not the working files beside it.
        std::string failed = staged.naming_target(
            cutout.naming_target(write_output(cutout.path(), staged.path(), job.look)));
        if (failed.empty()) staged.commit();
        if (!failed.empty())
          result = Result::failure(ResultKind::kCannotWriteOutput, failed);
      }
    } catch (const subject_worker::StagedOutput::Failure& e) {
      outcome.reason = e.what();
      return outcome;
    }
  } else {
    result = client.cut(source, target);
  }

  if (result.ok && task.output == "-") {
    std::string failed = copy_file_to_fd(target, STDOUT_FILENO);
    if (!failed.empty()) result = Result::failure(ResultKind::kCannotWriteOutput, failed);
  }
  if (result.ok) {
    outcome.status = Status::kDone;
    if (task.kind == Kind::kPhoto) {
      outcome.width = result.width;
      outcome.height = result.height;
    }
  } else if (result.no_subject()) {
    outcome.status = Status::kNoSubject;
  } else {
    outcome.reason = result.error;
  }
  return outcome;
}

}  // namespace

Outcome run_task_safely(subject_worker::Client& client, const Task& task, const Job& job) {
  try {
    return run_task(client, task, job);
  } catch (const std::exception& e) {
    Outcome outcome;
    outcome.reason = e.what();
    return outcome;
  }
}

std::string size_text(const Outcome& o) {
  return std::to_string(o.width) + "x" + std::to_string(o.height);
}

}  // namespace subject_cut
