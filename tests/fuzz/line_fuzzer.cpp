// libFuzzer target: any bytes as one request line, through the real line
// handler, whose reply goes to a memory file. Each line must get exactly one
// well-formed reply: one header line that is a JSON object with a boolean
// "ok" and an integer "bytes", then exactly "bytes" more bytes; an error reply
// holds "ok", "bytes" (0) and a text "error", nothing else. Anything else
// aborts, and libFuzzer reports the line.
//
// What a fuzzed request may touch: the target runs in a fresh scratch folder
// (its working directory) holding copies of the small media files named by
// $QNM_FUZZ_MEDIA, and lines whose JSON holds a '/' in any text are skipped
// before the handler sees them, so every path a request names (sources and
// outputs alike) is a name inside that folder. Encodes are kept small (at
// most 64 × 64, 8 frames) so that a request that is merely large does not
// pass for a hang. After each line the folder is swept back to the media
// copies. Because the working directory changes, corpus folders and
// -artifact_prefix must be given as absolute paths.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "channel/handle_line.h"
#include "channel/reply.h"
#include "channel/request.h"
#include "channel/utf8.h"
#include "platform/process/process.h"
#include "scratch.h"

namespace {

constexpr std::int64_t kMaxEncodeSide = 64;
constexpr std::int64_t kMaxEncodeFrames = 8;

int replyFd = -1;
std::unique_ptr<ScratchFolder> scratch;

[[noreturn]] void reject(const char* why, const std::string& replies) {
  std::fprintf(stderr, "\nreply check failed: %s\nreplies written (%zu bytes): %.2000s\n", why, replies.size(),
               replies.c_str());
  std::abort();
}

bool holdsSlash(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('/') != std::string::npos;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      if (key.find('/') != std::string::npos || holdsSlash(member)) return true;
  }
  if (value.is_array()) {
    for (const nlohmann::json& element : value)
      if (holdsSlash(element)) return true;
  }
  return false;
}

bool withinLimit(const Request& request, std::string_view key, std::int64_t limit) {
  return readInteger(request, key).value_or(0) <= limit;
}

// Whether the handler may be given the line: it stays inside the scratch
// folder and asks for no more than a small encode. Lines that do not parse
// never reach an operation and always pass.
bool isHarmless(std::string_view line) {
  Request request;
  try {
    request = parseRequest(replaceInvalidUtf8(line));
  } catch (const std::exception&) {
    return true;
  }
  if (holdsSlash(request)) return false;
  if (!request.is_object()) return true;
  auto op = request.find("op");
  if (op == request.end() || *op != "encode") return true;
  auto frames = request.find("frames");
  const bool fewFrames = frames == request.end() || !frames->is_array() ||
                         frames->size() <= static_cast<std::size_t>(kMaxEncodeFrames);
  return fewFrames && withinLimit(request, "width", kMaxEncodeSide) &&
         withinLimit(request, "height", kMaxEncodeSide) && withinLimit(request, "sourceFrames", kMaxEncodeFrames);
}

std::string takeReplies() {
  struct stat info {};
  if (::fstat(replyFd, &info) != 0) std::abort();
  std::string replies(static_cast<std::size_t>(info.st_size), '\0');
  if (::pread(replyFd, replies.data(), replies.size(), 0) != info.st_size) std::abort();
  if (::ftruncate(replyFd, 0) != 0 || ::lseek(replyFd, 0, SEEK_SET) != 0) std::abort();
  return replies;
}

void checkOneReply(const std::string& replies) {
  std::size_t lf = replies.find('\n');
  if (lf == std::string::npos) reject("no reply line", replies);
  nlohmann::json header = nlohmann::json::parse(replies.substr(0, lf), nullptr, false);
  if (header.is_discarded() || !header.is_object()) reject("the header is not a JSON object", replies);
  auto ok = header.find("ok");
  auto bytes = header.find("bytes");
  if (ok == header.end() || !ok->is_boolean()) reject("no boolean \"ok\"", replies);
  if (bytes == header.end() || !bytes->is_number_integer() || bytes->get<std::int64_t>() < 0)
    reject("no count \"bytes\"", replies);
  if (replies.size() - lf - 1 != bytes->get<std::uint64_t>()) reject("payload size differs from \"bytes\"", replies);
  if (!ok->get<bool>()) {
    auto error = header.find("error");
    if (header.size() != 3 || *bytes != 0 || error == header.end() || !error->is_string())
      reject("malformed error reply", replies);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prepareProcess();
  replyFd = ::memfd_create("qnm-fuzz-replies", MFD_CLOEXEC);
  if (replyFd < 0) std::abort();
  setReplyDescriptor(replyFd);
  scratch = std::make_unique<ScratchFolder>("qnm-fuzz-line");
  if (const char* media = std::getenv("QNM_FUZZ_MEDIA")) scratch->addKeptFiles(media);
  if (::chdir(scratch->path().c_str()) != 0) std::abort();
  std::atexit([] { scratch.reset(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The line reader splits at LF, so no line holds one.
  if (line.find('\n') != std::string_view::npos) return -1;
  if (!isHarmless(line)) return -1;
  handleLine(line);
  checkOneReply(takeReplies());
  scratch->sweep();
  return 0;
}
