/*
 * Runs a video cut over a set of worker clients and reports the outcome as a VideoResult, turning
 * standard exceptions from the pipeline into error text. One overload borrows the caller's
 * clients; the other creates its own and hands them to the first.
 */
#include "subject_worker/video.h"

#include <exception>
#include <memory>

#include "video/pipeline.h"
#include "video/worker_masker.h"

namespace subject_worker {

VideoResult cut_video(const VideoOptions& options, const std::vector<Client*>& workers,
                      const VideoProgressFunction& progress,
                      const std::atomic<bool>* cancel) {
  VideoResult result;
  try {
    // Owns the adapters while masker_list lends plain pointers to them; each is allocated
    // separately, so those pointers stay valid as this vector grows.
    std::vector<std::unique_ptr<video::WorkerMasker>> maskers;
    std::vector<video::Masker*> masker_list;
    for (Client* client : workers) {
      if (client == nullptr) throw video::Error("no worker to make the masks");
      maskers.push_back(std::make_unique<video::WorkerMasker>(*client));
      masker_list.push_back(maskers.back().get());
    }
    const video::CutResult cut = video::run_pipeline(options, masker_list, progress, cancel);
    result.ok = true;
    result.frames = cut.frames;
    result.model_frames = cut.model_frames;
    result.seconds = cut.seconds;
    result.audio_note = cut.audio_note;
  } catch (const std::exception& e) {
    // The pipeline stops on a cancel by throwing; the flag tells it from a failure
    // that came at the same time.
    result.cancelled = cancel != nullptr && cancel->load();
    // A cancel that is already set hides the exception's own message, even when a real failure
    // caused it.
    result.error = result.cancelled ? "cancelled" : e.what();
  }
  return result;
}

VideoResult cut_video(const VideoOptions& options, int workers,
                      const Options& worker_options,
                      const VideoProgressFunction& progress,
                      const std::atomic<bool>* cancel) {
  // Clients are built outside the other overload's try block, so an exception thrown here reaches
  // the caller. They must live until the call below returns, because each masker keeps a reference
  // to its client.
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Client*> client_list;
  // A count of zero or less passes an empty list on.
  for (int i = 0; i < workers; ++i) {
    clients.push_back(std::make_unique<Client>(worker_options));
    client_list.push_back(clients.back().get());
  }
  return cut_video(options, client_list, progress, cancel);
}

}  // namespace subject_worker
