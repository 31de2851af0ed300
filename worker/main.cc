// subject-worker: lifts the foreground subject out of pictures for a host application
// that drives it over stdin and stdout, one JSON object per line.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include "jobs/cut.h"
#include "jobs/mask.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/imaging.h"
#include "platform/memory.h"
#include "platform/model/u2net.h"
#include "worker/answer.h"
#include "worker/line_reader.h"
#include "worker/request.h"

namespace {

// A request that comes later than this after the last reply finds the worker at rest,
// with the memory it held at rest after the model's first run.
constexpr int kIdleMilliseconds = 5000;

// A first request that comes within this after the ready line is served at once, with
// the model cold; otherwise the worker warms the model up while it waits.
constexpr int kFirstRequestMilliseconds = 100;

// A first request for a picture larger than this (a 1440p frame) has the model warmed
// up before it all the same: the model's first run leaves some 40 MB on the heap, which
// would come on top of a large picture's buffers (a 10 MP photo served cold peaked at
// 330 MB, 290 MB warm).
constexpr int64_t kColdPixels = int64_t{2560} * 1440;

bool large_picture(const worker::Request& request, const platform::Context& ctx) {
  if (request.mask)
    return request.w > 0 && request.h > 0 && request.w > kColdPixels / request.h;
  return ctx.pixels(request.input) > kColdPixels;
}

// Keeps a private copy of stdout for the protocol and points descriptors 1 and 2 at a
// pipe whose reading end is closed, so that nothing a library prints can reach the
// host (such writes fail at once and cost nothing), and so that /dev/stdout names a
// file of the worker's own, which outputs are kept from. Returns the copy.
int take_stdout() {
  int replies = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  int discard[2];
  if (::pipe2(discard, O_CLOEXEC) == 0) {
    ::close(discard[0]);
    ::dup2(discard[1], STDOUT_FILENO);
    ::dup2(discard[1], STDERR_FILENO);
    if (discard[1] > STDERR_FILENO) ::close(discard[1]);
  }
  return replies;
}

worker::Fields serve(const worker::Request& request, const platform::Context& ctx,
                     const platform::Profile& srgb,
                     platform::Segmentation& segmentation) {
  try {
    if (request.mask) {
      jobs::mask(segmentation, request.input, request.output, request.w, request.h);
      return {{"id", request.id}, {"ok", true}};
    }
    auto [width, height] =
        jobs::cut(ctx, srgb, segmentation, request.input, request.output);
    return {{"id", request.id}, {"ok", true}, {"width", width}, {"height", height}};
  } catch (const std::bad_alloc&) {
    return {{"id", request.id}, {"ok", false}, {"error", std::string("Out of memory.")}};
  } catch (const std::exception& e) {
    return {{"id", request.id}, {"ok", false}, {"error", std::string(e.what())}};
  }
}

}  // namespace

int main() {
  // A host that has gone, and a file-size limit (ulimit -f) reached while writing an
  // output, become failed writes and error replies instead of ending the worker.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // What the host handed over (the request and reply pipes, and any descriptor it
  // let us inherit) is never an output.
  platform::guard_streams(platform::open_descriptors());
  const int replies = take_stdout();
  platform::guard_streams({STDOUT_FILENO, replies});
  platform::keep_freed_memory();

  const platform::Context ctx = platform::Context::start();
  const platform::Profile srgb = platform::Profile::srgb();
  if (!srgb) std::_Exit(EXIT_FAILURE);
  auto segmentation = platform::make_segmentation();
  worker::answer(replies, {{"ready", true}});

  // The model's first run takes several times as long as the next ones. A host that
  // asks at once (one photo from a shell, the first frame of a video) has its request
  // served with the model cold, which costs it less than a run on a blank picture
  // first; a host that is not asking yet finds the model warmed up while it waited.
  // The memory held at rest is taken once the model has run.
  platform::MemoryCeiling ceiling;
  worker::LineReader lines(STDIN_FILENO);
  bool settled = false;
  if (!lines.wait(kFirstRequestMilliseconds)) {
    segmentation->warm_up();
    ceiling.settle();
    settled = true;
  }
  std::string line;
  while (lines.next(line)) {
    auto request = worker::decode(line);
    // A huge line's buffer goes with it.
    if (line.capacity() > worker::kKeptLineBytes) std::string().swap(line);
    if (!settled && request && large_picture(*request, ctx)) {
      segmentation->warm_up();
      ceiling.settle();
      settled = true;
    }
    if (request) {
      const worker::Fields reply = serve(*request, ctx, srgb, *segmentation);
      // What a large picture's run handed back, for its output's memory, is mapped again
      // now that the output has gone, before the reply: the host may send a frame at
      // once, which faulted it in itself (with the int8 model 153 MB, 10-20 ms of the
      // kernel's time) and cost 5-15 % more than a frame after a frame. A cut-out spends
      // that instead, 1-3 % of its time, and a cut-out that follows finds the blocks.
      segmentation->restore();
      worker::answer(replies, reply);
    }
    if (settled) {
      ceiling.check(segmentation->kept_bytes());
    } else if (request) {
      ceiling.settle(segmentation->kept_bytes());
      settled = true;
    }
    // The model's block stays for a request that follows soon (the next frame of a
    // video, the next photo of a folder); a worker with nothing to do waits with the
    // least memory it can.
    if (!lines.wait(kIdleMilliseconds)) segmentation->rest();
  }
  return 0;
}
